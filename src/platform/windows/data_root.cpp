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

// Full control ("FA" in a security descriptor string).
constexpr uint32_t kFullControl = FILE_ALL_ACCESS;
constexpr uint8_t kInsideFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// The flags an entry is compared by: how it is inherited inside, and whether it came from above.
constexpr uint8_t kComparedFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE |
                                   NO_PROPAGATE_INHERIT_ACE | INHERITED_ACE;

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

// An account name or SID text as SID text. The service manager names the built-in account
// "LocalSystem", which is no account name the lookup knows.
base::Result<std::string> ResolveAccount(const std::string& account) {
  if (account.rfind("S-1-", 0) == 0) return account;
  if (account == "LocalSystem" || account == ".\\LocalSystem") return std::string(kSystemSID);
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

PSID OwnerOf(PSECURITY_DESCRIPTOR sd) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  return owner;
}

AclView ViewOf(PSECURITY_DESCRIPTOR sd) {
  AclView v;
  if (PSID owner = OwnerOf(sd)) v.owner = SidText(owner);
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
    if (!GetAce(dacl, i, &ace)) {
      v.only_allow_entries = false;
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      v.only_allow_entries = false;
      continue;
    }
    v.entries.insert({SidText(&allowed->SidStart), allowed->Mask,
                      static_cast<uint8_t>(allowed->Header.AceFlags & kComparedFlags)});
  }
  return v;
}

// Whether this process holds the Administrators group (elevated, where UAC applies). Such a
// process reaches the root through that group's entry and needs none of its own.
bool IsAdministrator() {
  PSID admins = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-32-544", &admins)) return false;
  BOOL member = FALSE;
  const bool ok = CheckTokenMembership(nullptr, admins, &member);
  LocalFree(admins);
  return ok && member;
}

}  // namespace

RootVerdict JudgeRoot(const AclView& v, const std::set<std::string>& expected,
                      const std::string& self) {
  if (v.is_link) return RootVerdict::kRefuse;
  const bool owner_ok =
      v.owner == kSystemSID || v.owner == kAdministratorsSID || (!self.empty() && v.owner == self);
  if (!owner_ok || !v.is_protected || !v.only_allow_entries) return RootVerdict::kReapply;
  std::set<std::tuple<std::string, uint32_t, uint8_t>> want;
  for (const auto& sid : expected) want.insert({sid, kFullControl, kInsideFlags});
  return v.entries == want ? RootVerdict::kTrusted : RootVerdict::kReapply;
}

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

// The owners an item inside the root may keep: the built-in ones and the accounts of the list.
// Anyone else may have put it there, and as its owner could give themselves access again.
bool OwnerAllowed(const std::string& owner, const std::set<std::string>& allowed) {
  return owner == windows::kSystemSID || owner == windows::kAdministratorsSID ||
         allowed.count(owner) > 0;
}

// Gives the item behind `h` the list `dacl` (protected) and, when its owner is not one of
// `allowed`, the Administrators group as owner.
base::Error Settle(HANDLE h, PACL dacl, const std::set<std::string>& allowed, PSID admins) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  PSID owner = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                             nullptr, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return WinError(rc);
  windows::LocalPtr sd(raw);
  const std::string owner_sid = owner ? windows::SidText(owner) : "";
  rc = SetSecurityInfo(h, SE_FILE_OBJECT,
                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                       nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return base::Wrap("set access list", WinError(rc));
  if (!OwnerAllowed(owner_sid, allowed)) {
    // An owner can always give itself access again.
    rc = SetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins, nullptr, nullptr,
                         nullptr);
    if (rc != ERROR_SUCCESS) return base::Wrap("set owner", WinError(rc));
  }
  return {};
}

// Everything inside a root that was not ours may have been put there by anyone: each item gets
// the root's list as its own and, if someone outside the list owns it, a new owner. Links and
// junctions are settled themselves and not followed. `depth` bounds the walk.
base::Error SettleInside(const std::wstring& dir, PACL dacl, const std::set<std::string>& allowed,
                         PSID admins, int depth = 0) {
  constexpr int kMaxDepth = 32;
  if (depth > kMaxDepth) return base::Error::New("folders nested too deep");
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
    if (!err && descend) err = SettleInside(path, dacl, allowed, admins, depth + 1);
    if (err && !first_err) first_err = base::Wrap(Narrow(path), err);
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  return first_err;
}

// The root as it stands: owner, list, and whether it is a link.
base::Result<windows::AclView> ReadRoot(const std::wstring& root) {
  windows::UniqueHandle h = OpenItself(root, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (!h) return LastWinError();
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr,
                             nullptr, nullptr, nullptr, &raw);
  if (rc != ERROR_SUCCESS) return WinError(rc);
  windows::LocalPtr sd(raw);
  windows::AclView v = windows::ViewOf(sd.get());
  v.is_link = IsLink(h.get());
  return v;
}

}  // namespace

const base::Error& ErrDataRootLink() {
  static const base::Error kE = base::Error::New("is a link or junction, not a folder of its own");
  return kE;
}

base::Error PrepareDataRoot(const std::string& root, const std::vector<std::string>& accounts,
                            Reapply reapply) {
  const std::string what = "data root " + base::Quote(root);
  auto me = CurrentUserSID();
  if (!me) return base::Wrap(what, me.error());
  // The accounts the list names besides SYSTEM and Administrators: this process's own (unless
  // it reaches the root as one of those two already, so that runs by an administrator and by
  // the service agree on the list) and the accounts asked for.
  std::vector<std::string> sids;
  if (*me != windows::kSystemSID && !windows::IsAdministrator()) sids.push_back(*me);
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
  std::set<std::string> expected(sids.begin(), sids.end());
  expected.insert({windows::kSystemSID, windows::kAdministratorsSID});

  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          Widen(windows::DataRootSDDL(sids)).c_str(), SDDL_REVISION_1, &raw, nullptr)) {
    return base::Wrap(what, LastWinError());
  }
  windows::LocalPtr wanted(raw);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(wanted.get(), &present, &dacl, &defaulted);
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
  // would have the agent change (and then write into) a folder elsewhere. A root that is not
  // ours in every respect (someone may have made it before the agent, with a list that names
  // themselves) is re-owned and given the list, and so is everything in it.
  auto view = ReadRoot(wroot);
  if (!view) return base::Wrap(what, view.error());
  windows::RootVerdict verdict = windows::JudgeRoot(*view, expected, *me);
  if (verdict == windows::RootVerdict::kTrusted && reapply == Reapply::kAlways)
    verdict = windows::RootVerdict::kReapply;
  if (verdict == windows::RootVerdict::kRefuse) return base::Wrap(what, ErrDataRootLink());
  // A failure here is reported after the folders below have been checked for links.
  base::Error settle_err;
  if (verdict == windows::RootVerdict::kReapply) {
    windows::UniqueHandle h = OpenItself(wroot, READ_CONTROL | WRITE_DAC | WRITE_OWNER);
    if (!h) {
      settle_err = LastWinError();
    } else if (IsLink(h.get())) {
      return base::Wrap(what, ErrDataRootLink());
    } else {
      // The root is handed to Administrators unless SYSTEM, Administrators or this process's own
      // account (a service that made the root) owns it.
      settle_err = Settle(h.get(), dacl, {*me}, admins.get());
      h.reset();
      if (!settle_err) settle_err = SettleInside(wroot, dacl, expected, admins.get());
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
