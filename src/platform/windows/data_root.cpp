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
#include "platform/windows/handle.h"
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

namespace {

// Opens a file or folder itself, never what a link or junction points at.
windows::UniqueHandle OpenItself(const std::wstring& path, DWORD access) {
  return windows::UniqueHandle(CreateFileW(
      path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool IsLink(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Gives the item behind `h` the list `dacl` (protected; none leaves the list as it is) and, when
// its owner is not one of `allowed`, the Administrators group as owner.
base::Error Settle(HANDLE h, PACL dacl, const windows::AclView& allowed, PSID admins) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  PSID owner = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                             nullptr, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return WinError(rc);
  windows::LocalPtr sd(raw);
  const std::string owner_sid = owner ? windows::SidText(owner) : "";
  const bool foreign_owner =
      std::none_of(allowed.entries.begin(), allowed.entries.end(),
                   [&](const auto& e) { return std::get<0>(e) == owner_sid; });
  if (dacl) {
    rc = SetSecurityInfo(h, SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return base::Wrap("set access list", WinError(rc));
  }
  if (foreign_owner) {
    // An owner can always give itself access again.
    rc = SetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr,
                         nullptr);
    if (rc != ERROR_SUCCESS) return base::Wrap("set owner", WinError(rc));
  }
  return {};
}

// Everything inside a root that was open may have been put there by anyone: each item gets the
// root's list as its own and, if someone outside the list owns it, a new owner. Links and
// junctions are settled themselves and not followed.
base::Error SettleInside(const std::wstring& dir, PACL dacl, const windows::AclView& allowed,
                         PSID admins) {
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return {};
  base::Error first_err;
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = dir + L"\\" + name;
    windows::UniqueHandle h = OpenItself(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER);
    base::Error err = h ? Settle(h.get(), dacl, allowed, admins) : LastWinError();
    const bool descend = h && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(h.get());
    h.reset();
    if (!err && descend) err = SettleInside(path, dacl, allowed, admins);
    if (err && !first_err) first_err = base::Wrap(Narrow(path), err);
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return first_err;
}

}  // namespace

const base::Error& ErrDataRootLink() {
  static const base::Error kE = base::Error::New("is a link or junction, not a folder of its own");
  return kE;
}

base::Error PrepareDataRoot(const std::string& root, const std::vector<std::string>& accounts) {
  const std::string what = "data root " + base::Quote(root);
  std::vector<std::string> sids;
  auto me = CurrentUserSID();
  if (!me) return base::Wrap(what, me.error());
  sids.push_back(*me);
  // An account that cannot be found is reported at the end; the root is made safe anyway.
  base::Error account_err;
  for (const auto& a : accounts) {
    auto sid = windows::ResolveAccount(a);
    if (sid) {
      sids.push_back(*sid);
    } else if (!account_err) {
      account_err = base::Wrap(what, sid.error());
    }
  }
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          Widen(windows::DataRootSDDL(sids)).c_str(), SDDL_REVISION_1, &raw, nullptr)) {
    return base::Wrap(what, LastWinError());
  }
  windows::LocalPtr wanted(raw);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(wanted.get(), &present, &dacl, &defaulted);
  const windows::AclView allowed = windows::ViewOf(wanted.get());
  PSID admins_raw = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-32-544", &admins_raw))
    return base::Wrap(what, LastWinError());
  windows::LocalPtr admins(admins_raw);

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

  // The root itself, never what it points at: a link or junction put there by someone else
  // would have the agent change (and then write into) a folder elsewhere.
  windows::UniqueHandle h = OpenItself(wroot, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!h) return base::Wrap(what, LastWinError());
  if (IsLink(h.get())) return base::Wrap(what, ErrDataRootLink());
  PSECURITY_DESCRIPTOR current_raw = nullptr;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr,
                             nullptr, nullptr, nullptr, &current_raw);
  if (rc != ERROR_SUCCESS) return base::Wrap(what, WinError(rc));
  windows::LocalPtr current(current_raw);
  h.reset();

  // An existing root keeps a list that is its own (protected) and open to no group of users;
  // entries for single accounts (a service account named at install, say) stay. An open root
  // gets the list, and so does everything in it. A root owned by someone outside its list is
  // handed to Administrators either way.
  const windows::AclView view = windows::ViewOf(current.get());
  const bool open = windows::IsOpen(view);
  PSID owner = windows::OwnerOf(current.get());
  const std::string owner_sid = owner ? windows::SidText(owner) : "";
  const windows::AclView& kept = open ? allowed : view;
  const bool foreign_owner =
      std::none_of(kept.entries.begin(), kept.entries.end(),
                   [&](const auto& e) { return std::get<0>(e) == owner_sid; });
  // A failure here is reported after the folders below have been checked for links.
  base::Error settle_err;
  if (open || foreign_owner) {
    h = OpenItself(wroot, READ_CONTROL | WRITE_DAC | WRITE_OWNER);
    if (!h) {
      settle_err = LastWinError();
    } else if (IsLink(h.get())) {
      return base::Wrap(what, ErrDataRootLink());
    } else {
      settle_err = Settle(h.get(), open ? dacl : nullptr, kept, admins.get());
      h.reset();
      if (!settle_err && open) settle_err = SettleInside(wroot, dacl, allowed, admins.get());
    }
  }

  for (const char* sub : {"logs", "wal"}) {
    const std::string dir = Join({root, sub});
    if (base::Error err = MakeDirs(dir)) return base::Wrap(what, err);
    windows::UniqueHandle d = OpenItself(Widen(dir), FILE_READ_ATTRIBUTES);
    if (d && IsLink(d.get()))
      return base::Wrap("data root folder " + base::Quote(dir), ErrDataRootLink());
  }
  if (settle_err) return base::Wrap(what, settle_err);
  return account_err;
}

}  // namespace zelqora::platform
