#pragma once
// The data root's folders and who may touch them.
//
// On Windows the root lives under C:\ProgramData, whose access list lets every local user
// create files and folders. Left to inherit from there, the root would let an ordinary user
// plant vm-agent.yaml (pointing the agent at a control plane of their choosing) or read the
// registration token. PrepareDataRoot gives the root an access list of its own: full control for
// SYSTEM, the Administrators group, the accounts named (the service's) and the account this
// process runs as when it is neither of the first two nor an administrator, inherited by
// everything inside it, nothing inherited from above. A user who made the root before the agent
// would otherwise keep reading the token and changing the configuration.
//
// A root that is not the agent's in every respect is never repaired in place: an owner can
// always give itself access again, and a handle opened while the list let someone in keeps its
// rights (WRITE_DAC included) after the list changes. So a root that is a link or junction, or
// where the root or anything inside it (walked while the root is held open, links never
// followed) is owned by, or lists, an account other than SYSTEM, Administrators, this process's
// account, the accounts named and the user accounts that are members of Administrators, is
// renamed aside with its contents ("Zelqora.untrusted-<UTC time>" beside it, for an
// administrator to look at) and a new root is created with the list in the same call. Only then
// does anyone read from it or write to it. A root that is the agent's keeps everything in it
// (configuration, state, log); when its list lacks an account named it is given the list in
// place.
//
// Elsewhere the package creates the root owner-only (packaging/), and
// PrepareDataRoot changes nothing.
//
//   auto prepared = platform::PrepareDataRoot(platform::DataRoot(), {service_account});
//   if (!prepared.ok()) fatal: the root cannot be used
//   if (!prepared->set_aside_as.empty()) tell the administrator

#include <string>
#include <vector>

#include "base/error.h"

namespace zelqora::platform {

struct PreparedDataRoot {
  // Where a root that was not the agent's was moved (empty: kept, or new), and why.
  std::string set_aside_as;
  std::string reason;
};

// Creates `root` with its "logs" and "wal" folders when missing, or takes the existing one as
// described above. `accounts` are account names ("NT SERVICE\\zelqora-vm-agent") or SIDs
// ("S-1-5-80-..."). Any error (an account that cannot be found, a root that cannot be read,
// moved aside or created) means the root must not be used; nothing was written into it.
base::Result<PreparedDataRoot> PrepareDataRoot(const std::string& root,
                                               const std::vector<std::string>& accounts = {});

// The line for the installer's log, the agent's log and the Event Log when `root` was set aside.
std::string DataRootSetAsideLine(const std::string& root, const PreparedDataRoot& p);
// The fatal line when PrepareDataRoot failed with `err`: what went wrong and what to do.
std::string DataRootFailedLine(const base::Error& err);

}  // namespace zelqora::platform
