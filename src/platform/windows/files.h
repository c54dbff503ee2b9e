#pragma once
// File handling the agent needs on Windows and that the C library does not give:
//
// - Every handle shares read, write and delete access, so the write-ahead log can be read
//   through a second handle while its append handle is open, and a file can be renamed over or
//   deleted while someone still holds it (POSIX semantics the log and the state file rely on).
// - AtomicReplace puts a finished temporary file in the place of the real one in one step and
//   waits until the move is on disk.
// - Owner-only protection: mode bits mean nothing on Windows, so the state file (it holds the
//   refresh token) gets an access list that admits only its owner, SYSTEM and the
//   Administrators group, with inheritance from the folder cut off. CreateOwnerOnly sets it at
//   creation, so the file is never readable by others, not even for a moment.
//
// Handles are Win32 HANDLEs passed as void* so that no Windows header leaks out of this layer.
// Paths are UTF-8. Errors carry the Win32 code (WinErrorCodeOf) and a missing file or folder
// Is(base::ErrNotExist()).
//
//   auto h = platform::OpenAppend(path);            // the log's writer
//   auto r = platform::OpenRead(path);              // a reader beside it
//   auto t = platform::CreateOwnerOnly(tmp);        // the state file's new contents ...
//   platform::WriteAll(*t, bytes); platform::Sync(*t); platform::Close(*t);
//   platform::AtomicReplace(tmp, path);             // ... take the old one's place

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::platform {

using FileHandle = void*;

enum class SeekFrom { kStart, kCurrent, kEnd };

// Opens for writing at the end, creating the file when missing. Every write lands at the end of
// the file, whoever else has it open.
base::Result<FileHandle> OpenAppend(const std::string& path);
// Opens for reading and writing, creating the file when missing; the position starts at 0.
base::Result<FileHandle> OpenReadWrite(const std::string& path);
// Opens an existing file for reading.
base::Result<FileHandle> OpenRead(const std::string& path);
// Creates a file that must not exist yet, for reading and writing.
base::Result<FileHandle> CreateExclusive(const std::string& path);
// Like CreateExclusive, with the owner-only access list from the start.
base::Result<FileHandle> CreateOwnerOnly(const std::string& path);

base::Result<size_t> Read(FileHandle h, char* buf, size_t n);
// Reads at `offset` and leaves the handle's position where it was; 0 at the end of the file.
base::Result<size_t> ReadAt(FileHandle h, int64_t offset, char* buf, size_t n);
base::Error WriteAll(FileHandle h, std::string_view data);
base::Result<int64_t> Seek(FileHandle h, int64_t offset, SeekFrom from);
base::Result<int64_t> FileSize(FileHandle h);
// Sets the file's length; the handle's position stays where it was.
base::Error Truncate(FileHandle h, int64_t length);
base::Error Sync(FileHandle h);
base::Error Close(FileHandle h);

// Moves `from` over `to` (replacing it) and returns once the move is on disk.
base::Error AtomicReplace(const std::string& from, const std::string& to);
base::Error RemoveFile(const std::string& path);
// Creates the folder and every missing parent.
base::Error MakeDirs(const std::string& dir);

// Gives an existing file the owner-only access list.
base::Error ProtectOwnerOnly(const std::string& path);

// The owner-only access list as a security descriptor string for the given account SID ("S-1-...")
// : full access for that account, SYSTEM and Administrators, nothing inherited.
std::string OwnerOnlySDDL(std::string_view owner_sid);
// The SID of the account this process runs as, as text.
base::Result<std::string> CurrentUserSID();

}  // namespace zelqora::platform
