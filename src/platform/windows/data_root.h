#pragma once
// The access list of the data root and the judgement of an existing one, apart so that tests
// can check them with chosen lists.

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace zelqora::platform::windows {

inline constexpr const char* kSystemSID = "S-1-5-18";
inline constexpr const char* kAdministratorsSID = "S-1-5-32-544";

// The root's access list as a security descriptor string: protected (nothing inherited from
// above), full control for SYSTEM, Administrators and each SID in `sids` (duplicates and the
// two built-in ones left out), each entry inherited by the files and folders inside.
std::string DataRootSDDL(const std::vector<std::string>& sids);

// What the file system says of an existing root, in a form that compares: its owner, whether
// it is a link or junction, whether its list is protected, whether the list holds nothing but
// allow entries (no list at all counts as not), and each allow entry's SID text, rights and
// flags (the inheritance flags and INHERITED_ACE, which marks an entry that came from above).
struct AclView {
  std::string owner;
  bool is_link = false;
  bool is_protected = false;
  bool only_allow_entries = true;
  std::set<std::tuple<std::string, uint32_t, uint8_t>> entries;
};

enum class RootVerdict {
  kTrusted,  // the list and owner are ours: leave them
  kReapply,  // re-own it and give it (and everything in it) our list
  kRefuse,   // a link or junction: the agent would write wherever it points
};

// An existing root is trusted only when it is ours in every respect: owned by SYSTEM,
// Administrators or `self` (the account this process runs as, which gains nothing by it), a
// protected list of allow entries only, and exactly one full-control entry, inherited inside,
// for each SID in `expected` and no other entry. Anything else (a foreign entry, a user as
// owner, an expected account missing, entries from above) is re-applied; a link is refused.
RootVerdict JudgeRoot(const AclView& v, const std::set<std::string>& expected,
                      const std::string& self);

}  // namespace zelqora::platform::windows
