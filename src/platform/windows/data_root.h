#pragma once
// The data root on Windows: its access list, the judgement of an existing root and the security
// calls that judgement reads through, apart so that tests can give chosen owners and lists (Wine
// keeps none on its file system) while the folders are set aside and created for real.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/data_root.h"

namespace zelqora::platform::windows {

inline constexpr const char* kSystemSID = "S-1-5-18";
inline constexpr const char* kAdministratorsSID = "S-1-5-32-544";

// The root's access list as a security descriptor string: protected (nothing inherited from
// above), full control for SYSTEM, Administrators and each SID in `sids` (duplicates and the
// two built-in ones left out), each entry inherited by the files and folders inside.
std::string DataRootSDDL(const std::vector<std::string>& sids);

// What the file system says of a file or folder, in a form that compares: its owner, whether it
// is a link or junction, whether its list is protected, whether the list holds nothing but allow
// entries (no list at all counts as not), and each allow entry's SID text, rights and flags (the
// inheritance flags and INHERITED_ACE, which marks an entry that came from above).
struct AclView {
  std::string owner;
  bool is_link = false;
  bool is_protected = false;
  bool only_allow_entries = true;
  std::set<std::tuple<std::string, uint32_t, uint8_t>> entries;
};

// Whether a root that is the agent's carries exactly its list: protected, one full-control entry
// inherited inside for each SID in `expected`, nothing else. One that does not (an account added
// since, other rights) is given the list in place.
bool HasExactList(const AclView& v, const std::set<std::string>& expected);

// The security calls the judgement makes.
class RootSecurity {
 public:
  virtual ~RootSecurity() = default;
  // The account this process runs as, as SID text.
  virtual base::Result<std::string> Self() const = 0;
  // Whether this process holds the Administrators group (elevated, where UAC applies).
  virtual bool IsAdministrator() const = 0;
  // Whether the account `sid` (SID text) is a member of the Administrators group: listed in it
  // (a user or a group), or a user account that is in it through other groups, local or domain.
  // An error means the answer is not known.
  virtual base::Result<bool> IsAdministratorsMember(const std::string& sid) const = 0;
  // Owner and list of the item behind `handle` (a HANDLE, opened by `path` without following a
  // link); `is_link` from its attributes.
  virtual base::Result<AclView> Read(void* handle, const std::wstring& path) const = 0;
};

// The accounts an item may be owned by or list: those in `allowed`, and any account that is a
// member of the Administrators group. Such a member can already do whatever the agent can,
// and on Windows client editions a file an elevated administrator makes is owned by their own
// account, not by the group (servers give it to the group): a token or configuration written by
// hand, or a root made by a console run, carries that account. A member's entry in a list counts
// too: the state file that a console run writes names its account, and a member can take any
// item over and give itself such an entry whenever it likes. Each SID outside `allowed` is asked
// of `security` once; an answer that fails counts as no, and the failure is said in the reason.
class TrustedAccounts {
 public:
  TrustedAccounts(std::set<std::string> allowed, const RootSecurity& security)
      : allowed_(std::move(allowed)), security_(security) {}
  // nullopt when `sid` is trusted, else why not ("not a member of Administrators", or why that
  // is not known).
  std::optional<std::string> WhyNot(const std::string& sid);

 private:
  const std::set<std::string> allowed_;
  const RootSecurity& security_;
  std::map<std::string, std::optional<std::string>> asked_;
};

// Why an item (the root or anything in it) is not the agent's, or nullopt when it is: a link or
// junction, an owner `trusted` refuses, a list that is missing or holds other than allow
// entries, or an entry for an account `trusted` refuses. Such an owner or account may have
// opened the item, with any rights, before anyone changed its list; an open handle keeps those
// rights, so nothing short of moving the item away takes them back.
std::optional<std::string> WhyForeign(const AclView& v, TrustedAccounts& trusted);

// The calls on this machine.
const RootSecurity& HostRootSecurity();

// PrepareDataRoot with chosen security calls.
base::Result<PreparedDataRoot> PrepareDataRootWith(const std::string& root,
                                                   const std::vector<std::string>& accounts,
                                                   const RootSecurity& security);

}  // namespace zelqora::platform::windows
