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
// described above. When the root was open, everything inside gets the same list as its own, and
// anything owned by an account outside the list goes to Administrators. `accounts` are account
// names ("NT SERVICE\\zelqora-vm-agent") or SIDs ("S-1-5-80-..."); one that cannot be found
// is reported after the rest is done. Links are never followed: a root, logs or wal folder
// that is a link or junction (someone else's doing; the agent would write wherever it points)
// fails with an error for which Is(ErrDataRootLink()) holds, and the root must not be used.
base::Error PrepareDataRoot(const std::string& root, const std::vector<std::string>& accounts = {});

const base::Error& ErrDataRootLink();

}  // namespace zelqora::platform
