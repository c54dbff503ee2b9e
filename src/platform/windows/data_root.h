#pragma once
// The access list of the data root and the test for one that is open to users, apart so that
// tests can check them with chosen lists.

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace zelqora::platform::windows {

// The root's access list as a security descriptor string: protected (nothing inherited from
// above), full control for SYSTEM, Administrators and each SID in `sids` (duplicates and the
// two built-in ones left out), each entry inherited by the files and folders inside.
std::string DataRootSDDL(const std::vector<std::string>& sids);

// What an access list says, in a form that compares: each allow entry's SID text, rights and
// inheritance flags (OBJECT_INHERIT_ACE ... NO_PROPAGATE_INHERIT_ACE), whether the list is
// protected, and whether it holds nothing but allow entries (no list at all counts as not).
struct AclView {
  bool is_protected = false;
  bool only_allow_entries = true;
  std::set<std::tuple<std::string, uint32_t, uint8_t>> entries;
};

// Whether a data root with this list must be tightened: the list inherits from above, holds
// other than allow entries, or admits a group of users (Everyone, Users, Authenticated Users,
// Interactive, network or dial-up logons, Guests, Power Users, CREATOR OWNER, a domain's users
// or guests). Entries for single accounts
// are not judged: a service account granted at install stays.
bool IsOpen(const AclView& v);

}  // namespace zelqora::platform::windows
