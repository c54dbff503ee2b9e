// The data root on Windows: the agent's own, or set aside and made anew.
#include "platform/windows/data_root.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <lm.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "base/quote.h"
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
// Bounds on the walk through an existing root: the agent's own holds a handful of files in two
// folders. A root beyond them is not judged but set aside.
constexpr int kMaxDepth = 8;
constexpr int kMaxItems = 4096;

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreeDeleter>;

struct NetApiBufferDeleter {
  void operator()(void* p) const { NetApiBufferFree(p); }
};

// Whether `sid` is itself listed in the Administrators group `admins`. The list is kept on this
// machine, so a domain account or group put there answers without a domain controller.
base::Result<bool> ListedInAdministrators(PSID sid, PSID admins) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  // The group's name differs by the system's language.
  if (!LookupAccountSidW(nullptr, admins, name, &name_size, domain, &domain_size, &use))
    return base::Wrap("name of Administrators", LastWinError());
  LOCALGROUP_MEMBERS_INFO_0* members = nullptr;
  DWORD read = 0, total = 0;
  const NET_API_STATUS rc =
      NetLocalGroupGetMembers(nullptr, name, 0, reinterpret_cast<LPBYTE*>(&members),
                              MAX_PREFERRED_LENGTH, &read, &total, nullptr);
  std::unique_ptr<void, NetApiBufferDeleter> free_members(members);
  if (rc != NERR_Success) return base::Wrap("members of Administrators", WinError(rc));
  for (DWORD i = 0; i < read; ++i) {
    if (EqualSid(members[i].lgrmi0_sid, sid)) return true;
  }
  return false;
}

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

AclView ViewOf(PSECURITY_DESCRIPTOR sd) {
  AclView v;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner) v.owner = SidText(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  if (GetSecurityDescriptorControl(sd, &control, &rev))
    v.is_protected = control & SE_DACL_PROTECTED;
  BOOL present = FALSE;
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

class HostSecurity final : public RootSecurity {
 public:
  base::Result<std::string> Self() const override { return CurrentUserSID(); }
  bool IsAdministrator() const override {
    PSID admins = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-32-544", &admins)) return false;
    BOOL member = FALSE;
    const bool ok = CheckTokenMembership(nullptr, admins, &member);
    LocalFree(admins);
    return ok && member;
  }
  base::Result<bool> IsAdministratorsMember(const std::string& sid_text) const override {
    PSID raw = nullptr;
    if (!ConvertStringSidToSidW(Widen(sid_text).c_str(), &raw)) return LastWinError();
    LocalPtr sid(raw);
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD admins_size = sizeof admins;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size))
      return LastWinError();
    // When the direct list cannot be read, the look-up through groups below still answers.
    if (auto listed = ListedInAdministrators(sid.get(), admins); listed.ok() && *listed)
      return true;
    DWORD name_size = 0, domain_size = 0;
    SID_NAME_USE use;
    LookupAccountSidW(nullptr, sid.get(), nullptr, &name_size, nullptr, &domain_size, &use);
    if (name_size == 0) return base::Wrap("look up the account", LastWinError());
    std::wstring name(name_size, L'\0'), domain(domain_size + 1, L'\0');
    if (!LookupAccountSidW(nullptr, sid.get(), name.data(), &name_size, domain.data(), &domain_size,
                           &use)) {
      return base::Wrap("look up the account", LastWinError());
    }
    // Beyond the direct list only a user account is asked after: a group, or a well-known SID
    // such as Everyone, is not let in through its members.
    if (use != SidTypeUser) return false;
    name.resize(name_size);
    domain.resize(domain_size);
    const std::wstring account = domain + L"\\" + name;
    // The local groups the account is in, also through global (domain) groups.
    LOCALGROUP_USERS_INFO_0* groups = nullptr;
    DWORD read = 0, total = 0;
    const NET_API_STATUS rc = NetUserGetLocalGroups(
        nullptr, account.c_str(), 0, LG_INCLUDE_INDIRECT, reinterpret_cast<LPBYTE*>(&groups),
        MAX_PREFERRED_LENGTH, &read, &total);
    std::unique_ptr<void, NetApiBufferDeleter> free_groups(groups);
    if (rc != NERR_Success) {
      return base::Wrap("local groups of " + base::Quote(Narrow(account)), WinError(rc));
    }
    for (DWORD i = 0; i < read; ++i) {
      BYTE group[SECURITY_MAX_SID_SIZE];
      DWORD group_size = sizeof group;
      wchar_t group_domain[256];
      DWORD group_domain_size = 256;
      // A group whose name does not resolve (gone since) is not Administrators.
      if (LookupAccountNameW(nullptr, groups[i].lgrui0_name, group, &group_size, group_domain,
                             &group_domain_size, &use) &&
          EqualSid(group, admins)) {
        return true;
      }
    }
    return false;
  }
  base::Result<AclView> Read(void* handle, const std::wstring&) const override {
    PSECURITY_DESCRIPTOR raw = nullptr;
    DWORD rc = GetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr,
                               nullptr, nullptr, nullptr, &raw);
    if (rc != ERROR_SUCCESS) return WinError(rc);
    LocalPtr sd(raw);
    AclView v = ViewOf(sd.get());
    BY_HANDLE_FILE_INFORMATION info{};
    v.is_link = GetFileInformationByHandle(static_cast<HANDLE>(handle), &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return v;
  }
};

// Opens a file or folder itself, never what a link or junction points at. Without
// FILE_SHARE_DELETE in `share` nobody can rename or delete it while the handle is open.
UniqueHandle OpenItself(const std::wstring& path, DWORD access, DWORD share) {
  return UniqueHandle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
}

constexpr DWORD kPinned = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Walk {
  TrustedAccounts& trusted;
  const RootSecurity& security;
  int items = 0;
};

// Why something inside `dir`, which the caller holds open, is not the agent's; nullopt when
// all of it is. Each folder is held open (pinned) while it is walked, so no name below a folder
// already judged can be swapped for a link on the way; links are judged, never followed.
base::Result<std::optional<std::string>> ForeignInside(const std::wstring& dir, Walk& walk,
                                                       int depth) {
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    return base::Wrap("list " + base::Quote(Narrow(dir)), LastWinError());
  }
  std::unique_ptr<void, decltype(&FindClose)> closer(find, &FindClose);
  do {
    const std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = dir + L"\\" + name;
    const std::string where = Narrow(path) + ": ";
    if (++walk.items > kMaxItems) {
      return std::optional<std::string>("more than " + std::to_string(kMaxItems) + " items inside");
    }
    const bool is_dir = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    UniqueHandle h =
        OpenItself(path, READ_CONTROL | FILE_READ_ATTRIBUTES, is_dir ? kPinned : kShareAll);
    if (!h) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) continue;  // gone since
      // Made so that the agent cannot even look at it: not the agent's.
      return std::optional<std::string>(where + "cannot be opened (" + WinError(code).Message() +
                                        ")");
    }
    auto view = walk.security.Read(h.get(), path);
    if (!view) return base::Wrap(Narrow(path), view.error());
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) view->is_link = true;
    if (auto why = WhyForeign(*view, walk.trusted)) return std::optional<std::string>(where + *why);
    if (!is_dir) continue;
    if (depth + 1 > kMaxDepth) {
      return std::optional<std::string>(where + "folders nested deeper than " +
                                        std::to_string(kMaxDepth));
    }
    auto inside = ForeignInside(path, walk, depth + 1);
    if (!inside.ok() || inside->has_value()) return inside;
  } while (FindNextFileW(find, &fd));
  if (GetLastError() != ERROR_NO_MORE_FILES)
    return base::Wrap("list " + base::Quote(Narrow(dir)), LastWinError());
  return std::optional<std::string>();
}

// The root judged while the caller holds it pinned through `h`: why it is not the agent's, or
// nullopt. `exact` tells whether its own list is exactly the expected one.
base::Result<std::optional<std::string>> ForeignRoot(HANDLE h, const std::wstring& root, Walk& walk,
                                                     const std::set<std::string>& expected,
                                                     bool& exact) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return LastWinError();
  auto view = walk.security.Read(h, root);
  if (!view) return view.error();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) view->is_link = true;
  if (auto why = WhyForeign(*view, walk.trusted)) return why;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::optional<std::string>("not a folder");
  exact = HasExactList(*view, expected);
  return ForeignInside(root, walk, 0);
}

// "20261231T152233Z"
std::string UTCStamp() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  char buf[32];
  snprintf(buf, sizeof buf, "%04u%02u%02uT%02u%02u%02uZ", t.wYear, t.wMonth, t.wDay, t.wHour,
           t.wMinute, t.wSecond);
  return buf;
}

// Renames whatever stands at `root` (a link itself, not its target) to a new name beside it,
// with everything in it; returns that name.
base::Result<std::string> SetAside(const std::string& root) {
  const std::string base = root + ".untrusted-" + UTCStamp();
  for (int n = 1; n <= 100; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (MoveFileExW(Widen(root).c_str(), Widen(aside).c_str(), 0)) return aside;
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS)
      return base::Wrap("set aside as " + base::Quote(aside), WinError(code));
  }
  return base::Error::New("set aside: every name beside it is taken");
}

}  // namespace

std::optional<std::string> TrustedAccounts::WhyNot(const std::string& sid) {
  if (allowed_.count(sid)) return std::nullopt;
  auto [it, fresh] = asked_.try_emplace(sid);
  if (!fresh) return it->second;
  auto member = security_.IsAdministratorsMember(sid);
  if (!member) {
    it->second = "membership of Administrators not known: " + member.error().Message();
  } else if (!*member) {
    it->second = "not a member of Administrators";
  }
  return it->second;
}

std::optional<std::string> WhyForeign(const AclView& v, TrustedAccounts& trusted) {
  if (v.is_link) return "a link or junction";
  if (v.owner.empty()) return "owned by nobody";
  if (auto why = trusted.WhyNot(v.owner)) return "owned by " + v.owner + " (" + *why + ")";
  if (!v.only_allow_entries) return "an access list that is missing or holds other entries";
  for (const auto& [sid, rights, flags] : v.entries) {
    if (auto why = trusted.WhyNot(sid)) return "an access entry for " + sid + " (" + *why + ")";
  }
  return std::nullopt;
}

bool HasExactList(const AclView& v, const std::set<std::string>& expected) {
  std::set<std::tuple<std::string, uint32_t, uint8_t>> want;
  for (const auto& sid : expected) want.insert({sid, kFullControl, kInsideFlags});
  return v.is_protected && v.only_allow_entries && v.entries == want;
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

const RootSecurity& HostRootSecurity() {
  static const HostSecurity kSecurity;
  return kSecurity;
}

base::Result<PreparedDataRoot> PrepareDataRootWith(const std::string& root,
                                                   const std::vector<std::string>& accounts,
                                                   const RootSecurity& security) {
  const std::string what = "data root " + base::Quote(root);
  auto me = security.Self();
  if (!me) return base::Wrap(what, me.error());
  // The accounts the list names besides SYSTEM and Administrators: this process's own (unless
  // it reaches the root as one of those two already, so that runs by an administrator and by
  // the service agree on the list) and the accounts asked for.
  std::vector<std::string> sids;
  if (*me != kSystemSID && !security.IsAdministrator()) sids.push_back(*me);
  for (const auto& a : accounts) {
    auto sid = ResolveAccount(a);
    if (!sid) return base::Wrap(what, sid.error());
    sids.push_back(*sid);
  }
  std::set<std::string> expected(sids.begin(), sids.end());
  expected.insert({kSystemSID, kAdministratorsSID});
  // This process's own account gains nothing by owning a file: the service's, or the console
  // user's for a root of their own. Members of Administrators are trusted besides.
  std::set<std::string> allowed = expected;
  allowed.insert(*me);
  TrustedAccounts trusted(std::move(allowed), security);

  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(DataRootSDDL(sids)).c_str(),
                                                            SDDL_REVISION_1, &raw, nullptr)) {
    return base::Wrap(what, LastWinError());
  }
  LocalPtr wanted(raw);
  SECURITY_ATTRIBUTES sa{sizeof sa, wanted.get(), FALSE};
  const size_t cut = root.find_last_of("\\/");
  if (cut != std::string::npos && cut > 0) {
    if (base::Error err = MakeDirs(root.substr(0, cut))) return base::Wrap(what, err);
  }

  const std::wstring wroot = Widen(root);
  PreparedDataRoot out;
  // At most two rounds: the root as found, then, when that was set aside, the new one.
  // A missing root is created with the list in the same call, so it is never open for a moment;
  // one made here is the agent's and needs no judgement.
  const bool created = CreateDirectoryW(wroot.c_str(), &sa);
  if (!created && GetLastError() != ERROR_ALREADY_EXISTS) return base::Wrap(what, LastWinError());
  // Held without delete sharing from here on: what was judged cannot be renamed or replaced under
  // the agent until the folders below are made.
  UniqueHandle pin = OpenItself(wroot, READ_CONTROL | FILE_READ_ATTRIBUTES, kPinned);
  if (!pin) return base::Wrap(what, LastWinError());
  if (!created) {
    Walk walk{trusted, security};
    bool exact = false;
    auto why = ForeignRoot(pin.get(), wroot, walk, expected, exact);
    if (!why) return base::Wrap(what, why.error());
    if (why->has_value()) {
      out.reason = **why;
      pin.reset();
      auto aside = SetAside(root);
      if (!aside)
        return base::Wrap(what + " is not the agent's (" + out.reason + ")", aside.error());
      out.set_aside_as = *aside;
      // One that someone made again in the meantime is not judged again but refused.
      if (!CreateDirectoryW(wroot.c_str(), &sa)) {
        return base::Wrap(
            what + " set aside as " + base::Quote(out.set_aside_as) + ", then not made anew",
            LastWinError());
      }
      pin = OpenItself(wroot, READ_CONTROL | FILE_READ_ATTRIBUTES, kPinned);
      if (!pin) return base::Wrap(what, LastWinError());
    } else if (!exact) {
      // Ours, lacking an account named or with other rights: the list is replaced (the owner is
      // one of ours already) and the system carries it to everything inside.
      UniqueHandle h = OpenItself(wroot, READ_CONTROL | WRITE_DAC, kShareAll);
      if (!h) return base::Wrap(what + ": set access list", LastWinError());
      BOOL present = FALSE, defaulted = FALSE;
      PACL dacl = nullptr;
      GetSecurityDescriptorDacl(wanted.get(), &present, &dacl, &defaulted);
      DWORD rc = SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, dacl, nullptr);
      if (rc != ERROR_SUCCESS) return base::Wrap(what + ": set access list", WinError(rc));
    }
  }
  // Inside a root that is the agent's nobody else can plant anything; what exists was judged.
  for (const char* sub : {"logs", "wal"}) {
    const std::wstring dir = wroot + L"\\" + Widen(sub);
    if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return base::Wrap(what + ": make " + sub, LastWinError());
  }
  return out;
}

}  // namespace windows

base::Result<PreparedDataRoot> PrepareDataRoot(const std::string& root,
                                               const std::vector<std::string>& accounts) {
  return windows::PrepareDataRootWith(root, accounts, windows::HostRootSecurity());
}

}  // namespace zelqora::platform
