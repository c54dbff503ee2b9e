#pragma once
// The file operations of the write-ahead log, each a replaceable function so that tests can make
// one fail and another platform can bind its own (Windows needs a read handle that shares the
// file with the open append handle, and a replace that works on an open file). The defaults are
// the plain operating-system calls.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::wal {

#ifdef _WIN32
using FileHandle = void*;
#else
using FileHandle = int;
#endif

// A read-only handle on the log file, separate from the append handle.
class ReplayFile {
 public:
  virtual ~ReplayFile() = default;
  // Reads up to `n` bytes; 0 means the end of the file.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // The file's current size, so that a length running past the end is recognised without
  // reading (or allocating) that many bytes.
  virtual base::Result<int64_t> Size() = 0;
  virtual base::Error Close() = 0;
};

enum class Whence { kStart, kCurrent, kEnd };

// Opens `path` read-only for Replay. A missing file gives an error that Is(ErrNotExist()).
extern std::function<base::Result<std::unique_ptr<ReplayFile>>(const std::string& path)>
    open_for_replay;
// Sets the handle's position; returns the new offset from the start.
extern std::function<base::Result<int64_t>(FileHandle, int64_t offset, Whence)> seek_file;
// Writes all of `data` at the handle's position (the record's bytes in Append).
extern std::function<base::Error(FileHandle, std::string_view data)> write_data;

// Writes all of `data` at the handle's position (the length prefix, copies).
extern std::function<base::Error(FileHandle, std::string_view data)> write_all;
// Reads up to `n` bytes at `offset` without moving the handle's position; 0 at the end.
extern std::function<base::Result<size_t>(FileHandle, int64_t offset, char* buf, size_t n)> read_at;
// Creates the folder and its missing parents with mode 0755.
extern std::function<base::Error(const std::string& dir)> make_dirs;
// Opens `path` for reading and writing, creating it with mode 0644; neither emptied nor in
// append mode.
extern std::function<base::Result<FileHandle>(const std::string& path)> open_read_write;
// The size of the open file.
extern std::function<base::Result<int64_t>(FileHandle)> file_size;
// Sets the open file's length.
extern std::function<base::Error(FileHandle, int64_t length)> truncate_file;
// Flushes the open file to stable storage.
extern std::function<base::Error(FileHandle)> sync_file;
extern std::function<base::Error(FileHandle)> close_file;
// Creates a new file for reading and writing (mode 0644) that does not exist yet.
extern std::function<base::Result<FileHandle>(const std::string& path)> create_exclusive;
// Puts `from` in the place of `to` in one step, replacing it.
extern std::function<base::Error(const std::string& from, const std::string& to)> replace_file;
extern std::function<base::Error(const std::string& path)> remove_file;

// Restores every operation above to its default (for tests).
void ResetFileOps();

}  // namespace zelqora::wal
