// The data root on Windows: created, and kept, with an access list of its own.
#include "platform/windows/data_root.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "base/quote.h"
#include "platform/data_root.h"
#include "platform/paths.h"
#include "platform/windows/files.h"
#include "platform/windows/wide.h"
#include "platform/windows/winerror.h"

namespace zelqora::platform {

namespace windows {

namespace {

constexpr const char* kSystemSID = "S-1-5-18";
constexpr const char* kAdministratorsSID = "S-1-5-32-544";

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreeDeleter>;

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// An account name or SID text as SID text.
base::Result<std::string> ResolveAccount(const std::string& account) {
  if (account.rfind("S-1-", 0) == 0) return account;
  std::wstring name = Widen(account);
  DWORD sid_size = 0, domain_size = 0;
  SID_NAME_USE use;
  LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return base::Wrap("account " + base::Quote(account), LastWinError());
  auto sid = std::make_unique<char[]>(sid_size);
  std::wstring domain(domain_size + 1, L'\0');
  if (!LookupAccountNameW(nullptr, name.c_str(), sid.get(), &sid_size, domain.data(), &domain_size,
                          &use)) {
    return base::Wrap("account " + base::Quote(account), LastWinError());
  }
  return SidText(sid.get());
}

AclView ViewOf(PSECURITY_DESCRIPTOR sd) {
  AclView v;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  if (GetSecurityDescriptorControl(sd, &control, &rev))
    v.is_protected = control & SE_DACL_PROTECTED;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    v.only_allow_entries = false;  // no list at all: open to everyone
    return v;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      v.only_allow_entries = false;
      continue;
    }
    // Only the inheritance flags matter here; "inherited" describes where an entry came from.
    const uint8_t flags = allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE |
                                                      INHERIT_ONLY_ACE | NO_PROPAGATE_INHERIT_ACE);
    v.entries.insert({SidText(&allowed->SidStart), allowed->Mask, flags});
  }
  return v;
}

// Groups of users that must not reach into the data root: Everyone, Users, Authenticated
// Users, Interactive, Guests, CREATOR OWNER (whoever creates a file inside), Power Users,
// network and dial-up logons.
bool IsBroadGroup(const std::string& sid) {
  static const std::set<std::string> kBroad = {"S-1-1-0",      "S-1-5-32-545", "S-1-5-11",
                                               "S-1-5-4",      "S-1-5-32-546", "S-1-3-0",
                                               "S-1-5-32-547", "S-1-5-2",      "S-1-5-1"};
  if (kBroad.count(sid)) return true;
  // A domain's "Domain Users" and "Domain Guests" (S-1-5-21-...-513 and -514).
  const bool domain = sid.rfind("S-1-5-21-", 0) == 0;
  auto ends_with = [&](const char* tail) {
    const std::string t(tail);
    return sid.size() > t.size() && sid.compare(sid.size() - t.size(), t.size(), t) == 0;
  };
  return domain && (ends_with("-513") || ends_with("-514"));
}

}  // namespace

bool IsOpen(const AclView& v) {
  if (!v.is_protected || !v.only_allow_entries) return true;
  return std::any_of(v.entries.begin(), v.entries.end(),
                     [](const auto& e) { return IsBroadGroup(std::get<0>(e)); });
}

namespace {

PSID OwnerOf(PSECURITY_DESCRIPTOR sd) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  return owner;
}

}  // namespace

std::string DataRootSDDL(const std::vector<std::string>& sids) {
  // D:P = protected; OICI = inherited by files (OI) and folders (CI) inside; FA = full control.
  std::string s = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  std::vector<std::string> seen = {kSystemSID, kAdministratorsSID};
  for (const auto& sid : sids) {
    if (std::find(seen.begin(), seen.end(), sid) != seen.end()) continue;
    seen.push_back(sid);
    s += "(A;OICI;FA;;;" + sid + ")";
  }
  return s;
}

}  // namespace windows

base::Error PrepareDataRoot(const std::string& root, const std::vector<std::string>& accounts) {
  const std::string what = "data root " + base::Quote(root);
  std::vector<std::string> sids;
  auto me = CurrentUserSID();
  if (!me) return base::Wrap(what, me.error());
  sids.push_back(*me);
  for (const auto& a : accounts) {
    auto sid = windows::ResolveAccount(a);
    if (!sid) return base::Wrap(what, sid.error());
    sids.push_back(*sid);
  }
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          Widen(windows::DataRootSDDL(sids)).c_str(), SDDL_REVISION_1, &raw, nullptr)) {
    return base::Wrap(what, LastWinError());
  }
  windows::LocalPtr wanted(raw);

  // A missing root is created with the list from the start, so it is never open for a moment.
  const std::wstring wroot = Widen(root);
  SECURITY_ATTRIBUTES sa{sizeof sa, wanted.get(), FALSE};
  const size_t cut = root.find_last_of("\\/");
  if (cut != std::string::npos && cut > 0) {
    if (base::Error err = MakeDirs(root.substr(0, cut))) return base::Wrap(what, err);
  }
  if (!CreateDirectoryW(wroot.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return base::Wrap(what, LastWinError());
  }

  // An existing root keeps a list that is its own (protected) and open to no group of users;
  // entries for single accounts (a service account named at install, say) stay. Any other
  // list is replaced, and the children's inherited entries follow.
  PSECURITY_DESCRIPTOR current_raw = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wroot.c_str(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, &current_raw);
  if (rc != ERROR_SUCCESS) return base::Wrap(what, WinError(rc));
  windows::LocalPtr current(current_raw);
  windows::AclView view = windows::ViewOf(current.get());
  if (windows::IsOpen(view)) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(wanted.get(), &present, &dacl, &defaulted);
    rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(wroot.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return base::Wrap(what + ": set access list", WinError(rc));
    view = windows::ViewOf(wanted.get());
  }
  PSID owner = windows::OwnerOf(current.get());
  const std::string owner_sid = owner ? windows::SidText(owner) : "";
  if (std::none_of(view.entries.begin(), view.entries.end(),
                   [&](const auto& e) { return std::get<0>(e) == owner_sid; })) {
    // Someone outside the list made the folder, and an owner can always give itself access
    // again. The Administrators group takes it over (an elevated process may name that group
    // as owner).
    PSID admins = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-32-544", &admins)) return base::Wrap(what, LastWinError());
    windows::LocalPtr admins_owner(admins);
    rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(wroot.c_str()), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return base::Wrap(what + ": set owner", WinError(rc));
  }

  for (const char* sub : {"logs", "wal"}) {
    if (base::Error err = MakeDirs(Join({root, sub}))) return base::Wrap(what, err);
  }
  return {};
}

}  // namespace zelqora::platform
