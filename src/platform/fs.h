#pragma once
// The file system as the write-ahead log and the state file see it: a handful of path
// operations and an open file. One POSIX implementation (posix/fs.cpp) and one Windows
// implementation (windows/fs.cpp, on the Windows file layer) behind the same interface, so the
// durable-write logic above it is written once and tests can make any single call fail.
//
//   platform::FileSystem& fs = platform::RealFileSystem();
//   auto tmp = platform::CreateTemp(fs, dir, ".state-", ".tmp");   // owner-only
//   tmp->file->WriteAll(bytes); tmp->file->Sync(); tmp->file->Close();
//   fs.Replace(tmp->path, path); fs.SyncDir(dir);
//
// What both platforms give: a file can be read through a second handle while another writes
// it, and Replace puts a file in place of one that is still open (the old contents stay
// readable through handles already open). Errors carry the operating system's code; a missing
// file or folder Is(base::ErrNotExist()).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::platform {

enum class Whence { kStart, kCurrent, kEnd };

// Who may open a newly created file.
enum class Access {
  kShared,     // mode 0644 on POSIX (less the umask); the folder's inherited access on Windows
  kOwnerOnly,  // mode 0600; on Windows an access list of the owner, SYSTEM and Administrators
};

// An open file. Destroying it closes it; Close reports what closing says (a flush that failed
// on a network file system shows up there).
class File {
 public:
  virtual ~File() = default;

  // Writes all of `data` at the file position, going on after short writes.
  virtual base::Error WriteAll(std::string_view data) = 0;
  // Reads up to `n` bytes at the file position; 0 means the end of the file.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Reads up to `n` bytes at `offset` and leaves the file position where it was; 0 at the end.
  virtual base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) = 0;
  // Sets the file position; returns the new offset from the start.
  virtual base::Result<int64_t> Seek(int64_t offset, Whence whence) = 0;
  virtual base::Result<int64_t> Size() = 0;
  // Sets the file's length; the file position does not move.
  virtual base::Error Truncate(int64_t length) = 0;
  // Flushes the file's bytes to stable storage.
  virtual base::Error Sync() = 0;
  // Makes the file readable and writable by its owner only (mode 0600). On Windows the access
  // list is set when the file is created, and this does nothing.
  virtual base::Error RestrictToOwner() = 0;
  // Closes the file. Any later call fails.
  virtual base::Error Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` for reading and writing at offset 0, creating it (Access::kShared) when
  // missing; neither emptied nor in append mode.
  virtual base::Result<std::unique_ptr<File>> OpenReadWrite(const std::string& path) = 0;
  // Opens an existing file for reading only.
  virtual base::Result<std::unique_ptr<File>> OpenRead(const std::string& path) = 0;
  // Creates a file that does not exist yet, for reading and writing. An existing file gives an
  // error for which IsAlreadyExists holds.
  virtual base::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path,
                                                              Access access) = 0;
  // Puts `from` in the place of `to` in one step, replacing it.
  virtual base::Error Replace(const std::string& from, const std::string& to) = 0;
  virtual base::Error Remove(const std::string& path) = 0;
  // Creates the folder and its missing parents (mode 0755 on POSIX).
  virtual base::Error MakeDirs(const std::string& dir) = 0;
  // Flushes a folder's entries (a rename into it) to stable storage. Some file systems cannot;
  // Windows has no such call and the rename itself is written through.
  virtual base::Error SyncDir(const std::string& dir) = 0;
};

// The machine's file system. Lives for the whole process.
FileSystem& RealFileSystem();

// Whether `err` says that a file already exists (EEXIST, ERROR_FILE_EXISTS).
bool IsAlreadyExists(const base::Error& err);

struct TempFile {
  std::unique_ptr<File> file;
  std::string path;
};

// Creates a new owner-only file "<prefix><random decimal><suffix>" in `dir` ("." when empty),
// trying other names while the chosen one exists.
base::Result<TempFile> CreateTemp(FileSystem& fs, const std::string& dir, std::string_view prefix,
                                  std::string_view suffix);

}  // namespace zelqora::platform
