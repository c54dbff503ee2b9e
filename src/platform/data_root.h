#pragma once
// The data root's folders and who may touch them.
//
// On Windows the root lives under C:\ProgramData, whose access list lets every local user
// create files and folders. Left to inherit from there, the root would let an ordinary user
// plant vm-agent.yaml (pointing the agent at a control plane of their choosing) or read the
// registration token. PrepareDataRoot gives the root an access list of its own: full control for
// SYSTEM, the Administrators group, the accounts named (the service's) and the account this
// process runs as when it is neither of the first two nor an administrator, inherited by
// everything inside it, nothing inherited from above. An existing root is trusted only when it
// is exactly that: owned by SYSTEM, Administrators or this process's account, and a list with
// those entries and no other. A user who made the root before the agent, naming themselves
// beside the expected accounts, would otherwise keep reading the token and changing the
// configuration. Any other root is re-owned and given the list, and so is everything in it.
//
// Elsewhere the package creates the root owner-only (packaging/), and
// PrepareDataRoot changes nothing.
//
//   // every run: the installed service's account stays on the list
//   base::Error err = platform::PrepareDataRoot(platform::DataRoot(), {service_account});
//   // after -service install:
//   err = platform::PrepareDataRoot(platform::DataRoot(), {"NT SERVICE\\zelqora-vm-agent"},
//                                   platform::Reapply::kAlways);

#include <string>
#include <vector>

#include "base/error.h"

namespace zelqora::platform {

// Creates `root` with its "logs" and "wal" folders when missing and sets the access list
// described above. When the root was not trusted, everything inside gets the same list as its
// own, and anything owned by an account outside the list goes to Administrators. `accounts` are
// account names ("NT SERVICE\\zelqora-vm-agent") or SIDs ("S-1-5-80-..."); one that cannot be found
// is reported after the rest is done. Links are never followed: a root, logs or wal folder
// that is a link or junction (someone else's doing; the agent would write wherever it points)
// fails with an error for which Is(ErrDataRootLink()) holds, and the root must not be used.
// kAlways re-applies the list (and re-owns) even to a root that would be trusted as it is: the
// service's installation does, so that it starts from a known state.
enum class Reapply { kWhenNeeded, kAlways };
base::Error PrepareDataRoot(const std::string& root, const std::vector<std::string>& accounts = {},
                            Reapply reapply = Reapply::kWhenNeeded);

const base::Error& ErrDataRootLink();

}  // namespace zelqora::platform
