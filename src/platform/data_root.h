#pragma once
// The data root's folders and who may touch them.
//
// On Windows the root lives under C:\ProgramData, whose access list lets every local user
// create files and folders. Left to inherit from there, the root would let an ordinary user
// plant vm-agent.yaml (pointing the agent at a control plane of their choosing) or read the
// registration token. PrepareDataRoot gives the root an access list of its own: full control for
// SYSTEM, the Administrators group, the account this process runs as and any accounts named,
// inherited by everything inside it, nothing inherited from above. An existing root with any
// other list (or owned by someone else) is brought to that form.
//
// Elsewhere the package creates the root owner-only (packaging/), and
// PrepareDataRoot changes nothing.
//
//   base::Error err = platform::PrepareDataRoot(platform::DataRoot());
//   // after -service install:
//   err = platform::PrepareDataRoot(platform::DataRoot(), {"NT SERVICE\\zelqora-vm-agent"});

#include <string>
#include <vector>

#include "base/error.h"

namespace zelqora::platform {

// Creates `root` with its "logs" and "wal" folders when missing and sets the access list
// described above. `accounts` are account names ("NT SERVICE\\zelqora-vm-agent") or SIDs
// ("S-1-5-80-...").
base::Error PrepareDataRoot(const std::string& root, const std::vector<std::string>& accounts = {});

}  // namespace zelqora::platform
