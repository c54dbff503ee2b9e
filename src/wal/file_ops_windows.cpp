// Windows bindings of the write-ahead log's file operations, on the Windows file layer: every
// handle shares read, write and delete access, so Replay's handle opens beside the append
// handle and a replacement works while the log is open.

#include "platform/windows/files.h"
#include "wal/file_ops.h"

namespace zelqora::wal {
namespace {

// Binds the same replaceable operations to the Windows file layer, where a handle is a pointer and
// null means none. Most variables point straight at platform functions; only opening for replay
// and seeking need adapters, which wrap the handle in a ReplayFile and translate the seek origin.
// It defines the same global names as the POSIX bindings, so a program can link only one of the
// two.
class WindowsReplayFile final : public ReplayFile {
 public:
  explicit WindowsReplayFile(FileHandle h) : h_(h) {}
  ~WindowsReplayFile() override {
    // Skipped once Close has cleared the handle; otherwise it releases a reader that was dropped
    // early, and the close result is lost.
    if (h_) platform::Close(h_);
  }

  base::Result<size_t> Read(char* buf, size_t n) override { return platform::Read(h_, buf, n); }
  base::Result<int64_t> Size() override { return platform::FileSize(h_); }
  base::Error Close() override {
    FileHandle h = h_;
    // Cleared before the close, so the destructor leaves the handle alone even when closing fails.
    h_ = nullptr;
    return platform::Close(h);
  }

 private:
  FileHandle h_;
};

base::Result<std::unique_ptr<ReplayFile>> DefaultOpenForReplay(const std::string& path) {
  auto h = platform::OpenRead(path);
  // Passes the platform's error on unchanged; callers recognise a missing log by testing it
  // against ErrNotExist().
  if (!h) return h.error();
  // The reader now owns the handle and closes it.
  return std::unique_ptr<ReplayFile>(new WindowsReplayFile(*h));
}

base::Result<int64_t> DefaultSeekFile(FileHandle h, int64_t offset, Whence whence) {
  // Maps the log's own enum by name rather than by casting, so the two enums need not agree in
  // order or values. Anything other than kStart and kCurrent is treated as the end.
  platform::SeekFrom from = whence == Whence::kStart     ? platform::SeekFrom::kStart
                            : whence == Whence::kCurrent ? platform::SeekFrom::kCurrent
                                                         : platform::SeekFrom::kEnd;
  return platform::Seek(h, offset, from);
}

}  // namespace

// These are plain globals without a lock: replace or reset one only while no other thread is
// calling through it.
std::function<base::Result<std::unique_ptr<ReplayFile>>(const std::string&)> open_for_replay =
    DefaultOpenForReplay;
std::function<base::Result<int64_t>(FileHandle, int64_t, Whence)> seek_file = DefaultSeekFile;
std::function<base::Error(FileHandle, std::string_view)> write_data = platform::WriteAll;
std::function<base::Error(FileHandle, std::string_view)> write_all = platform::WriteAll;
std::function<base::Result<size_t>(FileHandle, int64_t, char*, size_t)> read_at = platform::ReadAt;
std::function<base::Error(const std::string&)> make_dirs = platform::MakeDirs;
std::function<base::Result<FileHandle>(const std::string&)> open_read_write =
    platform::OpenReadWrite;
std::function<base::Result<int64_t>(FileHandle)> file_size = platform::FileSize;
std::function<base::Error(FileHandle, int64_t)> truncate_file = platform::Truncate;
std::function<base::Error(FileHandle)> sync_file = platform::Sync;
std::function<base::Error(FileHandle)> close_file = platform::Close;
std::function<base::Result<FileHandle>(const std::string&)> create_exclusive =
    platform::CreateExclusive;
// Lets the log swap in a new file while its handles are open, which relies on those handles
// sharing delete access.
std::function<base::Error(const std::string&, const std::string&)> replace_file =
    platform::AtomicReplace;
std::function<base::Error(const std::string&)> remove_file = platform::RemoveFile;

// Must name the same defaults as the initialisers above, so a changed binding has to be changed
// here too.
void ResetFileOps() {
  open_for_replay = DefaultOpenForReplay;
  seek_file = DefaultSeekFile;
  write_data = platform::WriteAll;
  write_all = platform::WriteAll;
  read_at = platform::ReadAt;
  make_dirs = platform::MakeDirs;
  open_read_write = platform::OpenReadWrite;
  file_size = platform::FileSize;
  truncate_file = platform::Truncate;
  sync_file = platform::Sync;
  close_file = platform::Close;
  create_exclusive = platform::CreateExclusive;
  replace_file = platform::AtomicReplace;
  remove_file = platform::RemoveFile;
}

}  // namespace zelqora::wal
