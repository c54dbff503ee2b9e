/*
 * Carries out the platform's file operations with Win32 calls: opening, positioned and sequential
 * I/O, replacing, deleting, creating directories and limiting access to the owner. The opening
 * functions differ only in the access, disposition and security they hand to one helper; the
 * handle they return then goes to the read, write and size functions and finally to Close.
 * Failures come back as the Windows error code, which must be fetched before another call
 * overwrites it. Creating an owner-only file and protecting an existing one use the same
 * descriptor, built from the SID of the process's account.
 */
#include "platform/windows/files.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <memory>

#include "platform/windows/handle.h"
#include "platform/windows/wide.h"
#include "platform/windows/winerror.h"

namespace zelqora::platform {

namespace {

// Sharing for deletion lets others rename or replace a file while it is open here; the fallback in
// AtomicReplace depends on such sharing by whoever holds the target.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

base::Result<FileHandle> Open(const std::string& path, DWORD access, DWORD disposition,
                              SECURITY_ATTRIBUTES* sa = nullptr) {
  std::wstring w = Widen(path);
  HANDLE h =
      CreateFileW(w.c_str(), access, kShareAll, sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null, so a null test would miss it.
  if (h == INVALID_HANDLE_VALUE) return LastWinError();
  return static_cast<FileHandle>(h);
}

HANDLE H(FileHandle h) { return static_cast<HANDLE>(h); }

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

// The owner-only descriptor for the account this process runs as.
base::Result<std::unique_ptr<void, LocalFreeDeleter>> OwnerOnlyDescriptor() {
  auto sid = CurrentUserSID();
  if (!sid) return sid.error();
  std::wstring sddl = Widen(OwnerOnlySDDL(*sid));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return LastWinError();
  }
  // The descriptor was allocated by the system and is released with LocalFree. The caller must
  // keep this owner alive while it uses pointers into it.
  return std::unique_ptr<void, LocalFreeDeleter>(sd);
}

}  // namespace

std::string OwnerOnlySDDL(std::string_view owner_sid) {
  // D:P = a protected access list (nothing inherited from the folder); FA = full file access;
  // SY = LocalSystem; BA = the built-in Administrators group.
  std::string s = "D:P(A;;FA;;;";
  // For the SID S-1-5-18 the first entry reads (A;;FA;;;S-1-5-18).
  s += owner_sid;
  s += ")(A;;FA;;;SY)(A;;FA;;;BA)";
  return s;
}

base::Result<std::string> CurrentUserSID() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return LastWinError();
  windows::UniqueHandle token(raw);
  DWORD size = 0;
  // This call is expected to fail: without a buffer it only reports the size, which varies with
  // the length of the SID.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // If not even the size could be had, one byte still gives a valid buffer, and the second call
  // reports the error.
  auto buf = std::make_unique<char[]>(size ? size : 1);
  if (!GetTokenInformation(token.get(), TokenUser, buf.get(), size, &size)) return LastWinError();
  wchar_t* text = nullptr;
  // The SID lies inside buf, which must therefore live until the conversion is done.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) {
    return LastWinError();
  }
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

base::Result<FileHandle> OpenAppend(const std::string& path) {
  // Append access without plain write access: the system places every write at the end.
  return Open(path, FILE_APPEND_DATA | GENERIC_READ | SYNCHRONIZE, OPEN_ALWAYS);
}

// Existing content is kept and the position starts at 0, so writing something shorter leaves the
// old tail in place unless Truncate follows.
base::Result<FileHandle> OpenReadWrite(const std::string& path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
}

base::Result<FileHandle> OpenRead(const std::string& path) {
  return Open(path, GENERIC_READ, OPEN_EXISTING);
}

// The test for an existing file and its creation are one step in the system, so of two callers
// racing for a name only one succeeds.
base::Result<FileHandle> CreateExclusive(const std::string& path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
}

base::Result<FileHandle> CreateOwnerOnly(const std::string& path) {
  auto sd = OwnerOnlyDescriptor();
  if (!sd) return sd.error();
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd->get();
  sa.bInheritHandle = FALSE;
  // The descriptor applies from the moment of creation, leaving no interval with access inherited
  // from the folder. CREATE_NEW matters here, since the descriptor has no effect on a file that
  // already exists.
  return Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, &sa);
}

base::Result<size_t> Read(FileHandle h, char* buf, size_t n) {
  // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB. Callers must expect fewer
  // bytes than requested; 0 for a nonzero request means the end of the file.
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!ReadFile(H(h), buf, want, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return size_t{0};
    return WinError(code);
  }
  return static_cast<size_t>(got);
}

base::Result<size_t> ReadAt(FileHandle h, int64_t offset, char* buf, size_t n) {
  // A positioned read on a synchronous handle moves the file pointer; put it back afterwards.
  LARGE_INTEGER zero{}, pos{};
  if (!SetFilePointerEx(H(h), zero, &pos, FILE_CURRENT)) return LastWinError();
  OVERLAPPED ov{};
  // The offset is passed in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  DWORD got = 0;
  BOOL ok = ReadFile(H(h), buf, want, &got, &ov);
  // The code is saved before the pointer is put back, as that call can overwrite it. The pointer
  // is restored after a failed read too.
  DWORD code = ok ? 0 : GetLastError();
  SetFilePointerEx(H(h), pos, nullptr, FILE_BEGIN);
  if (!ok) {
    // A positioned read at or beyond the end is reported as an error, which becomes the same 0
    // that Read gives.
    if (code == ERROR_HANDLE_EOF) return size_t{0};
    return WinError(code);
  }
  return static_cast<size_t>(got);
}

// Data of 2.5 GiB goes out as 1, 1 and 0.5 GiB, and a short write continues where it stopped.
// After an error, part of the data may already be in the file.
base::Error WriteAll(FileHandle h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD put = 0;
    if (!WriteFile(H(h), data.data(), chunk, &put, nullptr)) return LastWinError();
    // Success without progress would otherwise repeat for ever.
    if (put == 0) return WinError(ERROR_WRITE_FAULT);
    data.remove_prefix(put);
  }
  return {};
}

// The result is the new position from the start of the file, so an offset of 0 from kCurrent just
// asks where the pointer stands.
base::Result<int64_t> Seek(FileHandle h, int64_t offset, SeekFrom from) {
  LARGE_INTEGER dist{}, pos{};
  dist.QuadPart = offset;
  DWORD method = from == SeekFrom::kStart     ? FILE_BEGIN
                 : from == SeekFrom::kCurrent ? FILE_CURRENT
                                              : FILE_END;
  if (!SetFilePointerEx(H(h), dist, &pos, method)) return LastWinError();
  return static_cast<int64_t>(pos.QuadPart);
}

base::Result<int64_t> FileSize(FileHandle h) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(H(h), &size)) return LastWinError();
  return static_cast<int64_t>(size.QuadPart);
}

// Sets the end directly, without moving the file pointer, which may then stand beyond the end. A
// length above the current size extends the file.
base::Error Truncate(FileHandle h, int64_t length) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = length;
  if (!SetFileInformationByHandle(H(h), FileEndOfFileInfo, &info, sizeof info)) {
    return LastWinError();
  }
  return {};
}

base::Error Sync(FileHandle h) {
  // FlushFileBuffers needs write access, so a handle from OpenRead fails here.
  if (!FlushFileBuffers(H(h))) return LastWinError();
  return {};
}

base::Error Close(FileHandle h) {
  if (!CloseHandle(H(h))) return LastWinError();
  return {};
}

namespace {

// The Windows 10 (1709) rename class and flags, which not every SDK's headers declare.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
#ifndef FILE_RENAME_FLAG_REPLACE_IF_EXISTS
#define FILE_RENAME_FLAG_REPLACE_IF_EXISTS 0x00000001
#endif
#ifndef FILE_RENAME_FLAG_POSIX_SEMANTICS
#define FILE_RENAME_FLAG_POSIX_SEMANTICS 0x00000002
#endif

// Renames with POSIX semantics (Windows 10 1709 and later): the name is replaced even while
// another handle holds the old file open (shared for deletion), which a plain move refuses.
bool PosixRenameReplacing(const std::wstring& from, const std::wstring& to) {
  wchar_t full[32768];
  // A native path knows no current directory, so the target must be made absolute first.
  DWORD n = GetFullPathNameW(to.c_str(), 32768, full, nullptr);
  if (n == 0 || n >= 32768) return false;
  // The rename takes a native path.
  std::wstring target = L"\\??\\" + std::wstring(full, n);
  // Renaming through a handle requires DELETE access; the backup flag lets directories be opened
  // as well.
  windows::UniqueHandle h(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return false;
  // The structure already holds one character of the name, so the zeroed buffer keeps a terminator
  // after the copied text. FileNameLength counts bytes without it: 10 characters give 20.
  size_t bytes = sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t);
  auto buf = std::make_unique<char[]>(bytes);
  std::memset(buf.get(), 0, bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.get());
  // The flags share their place with the older ReplaceIfExists field, which some SDKs declare
  // alone.
  const DWORD flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  std::memcpy(buf.get(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  return SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, static_cast<DWORD>(bytes));
}

}  // namespace

base::Error AtomicReplace(const std::string& from, const std::string& to) {
  std::wstring f = Widen(from), t = Widen(to);
  // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of becoming a copy,
  // which would not be atomic. Write-through delays the return until the move is on disk.
  if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  // Saved before the fallback makes its own calls. If that fails too, for instance on a system
  // without the newer rename class, the caller sees the error of the plain move.
  DWORD code = GetLastError();
  // Access is denied when the target is open elsewhere (a reader of the log, an editor holding
  // the state file); the POSIX rename replaces it all the same.
  if (code == ERROR_ACCESS_DENIED && PosixRenameReplacing(f, t)) return {};
  return WinError(code);
}

base::Error RemoveFile(const std::string& path) {
  std::wstring w = Widen(path);
  if (!DeleteFileW(w.c_str())) return LastWinError();
  return {};
}

base::Error MakeDirs(const std::string& dir) {
  std::wstring w = Widen(dir);
  // With one kind of separator, the trimming and the prefix loop need to look for only one
  // character.
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  while (w.size() > 1 && w.back() == L'\\') w.pop_back();
  if (w.empty()) return {};
  auto is_dir = [](const std::wstring& p) {
    DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (is_dir(w)) return {};
  // Every prefix that ends before a separator, from the top; the drive ("C:") and a UNC share
  // root fail harmlessly.
  for (size_t i = 1; i < w.size(); ++i) {
    // In "C:\a\b" the backslash at 2 follows the colon and is skipped, the one at 4 creates
    // "C:\a", and the last folder is left to the call after the loop. The second of two adjacent
    // backslashes is skipped too.
    if (w[i] == L'\\' && w[i - 1] != L'\\' && w[i - 1] != L':') {
      // The result is ignored because a parent often exists already; if one is really missing, the
      // final call fails and reports it.
      CreateDirectoryW(w.substr(0, i).c_str(), nullptr);
    }
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD code = GetLastError();
    // Another process may have created the folder in the meantime, which counts as success. A
    // plain file of that name gives the same code, hence the second test.
    if (code == ERROR_ALREADY_EXISTS && is_dir(w)) return {};
    return WinError(code);
  }
  return {};
}

base::Error ProtectOwnerOnly(const std::string& path) {
  auto sd = OwnerOnlyDescriptor();
  if (!sd) return sd.error();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  // dacl points into the descriptor, so sd must stay alive until the list has been applied.
  if (!GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted)) return LastWinError();
  std::wstring w = Widen(path);
  // The protected flag is what stops inheritance from the folder; owner and group are passed as
  // null and stay as they are. This function returns its error code directly instead of setting
  // the last error.
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return WinError(rc);
  return {};
}

}  // namespace zelqora::platform
