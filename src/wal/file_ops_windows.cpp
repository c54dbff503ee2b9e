// Windows bindings of the write-ahead log's file operations, on the Windows file layer: every
// handle shares read, write and delete access, so Replay's handle opens beside the append
// handle and a replacement works while the log is open.

#include "platform/windows/files.h"
#include "wal/file_ops.h"

namespace zelqora::wal {
namespace {

class WindowsReplayFile final : public ReplayFile {
 public:
  explicit WindowsReplayFile(FileHandle h) : h_(h) {}
  ~WindowsReplayFile() override {
    if (h_) platform::Close(h_);
  }

  base::Result<size_t> Read(char* buf, size_t n) override { return platform::Read(h_, buf, n); }
  base::Result<int64_t> Size() override { return platform::FileSize(h_); }
  base::Error Close() override {
    FileHandle h = h_;
    h_ = nullptr;
    return platform::Close(h);
  }

 private:
  FileHandle h_;
};

base::Result<std::unique_ptr<ReplayFile>> defaultOpenForReplay(const std::string& path) {
  auto h = platform::OpenRead(path);
  if (!h) return h.error();
  return std::unique_ptr<ReplayFile>(new WindowsReplayFile(*h));
}

base::Result<int64_t> defaultSeekFile(FileHandle h, int64_t offset, Whence whence) {
  platform::SeekFrom from = whence == Whence::Start     ? platform::SeekFrom::Start
                            : whence == Whence::Current ? platform::SeekFrom::Current
                                                        : platform::SeekFrom::End;
  return platform::Seek(h, offset, from);
}

}  // namespace

std::function<base::Result<std::unique_ptr<ReplayFile>>(const std::string&)> openForReplay =
    defaultOpenForReplay;
std::function<base::Result<int64_t>(FileHandle, int64_t, Whence)> seekFile = defaultSeekFile;
std::function<base::Error(FileHandle, std::string_view)> writeData = platform::WriteAll;
std::function<base::Error(FileHandle, std::string_view)> writeAll = platform::WriteAll;
std::function<base::Result<size_t>(FileHandle, int64_t, char*, size_t)> readAt = platform::ReadAt;
std::function<base::Error(const std::string&)> makeDirs = platform::MakeDirs;
std::function<base::Result<FileHandle>(const std::string&)> openReadWrite = platform::OpenReadWrite;
std::function<base::Result<int64_t>(FileHandle)> fileSize = platform::FileSize;
std::function<base::Error(FileHandle, int64_t)> truncateFile = platform::Truncate;
std::function<base::Error(FileHandle)> syncFile = platform::Sync;
std::function<base::Error(FileHandle)> closeFile = platform::Close;
std::function<base::Result<FileHandle>(const std::string&)> createExclusive =
    platform::CreateExclusive;
std::function<base::Error(const std::string&, const std::string&)> replaceFile =
    platform::AtomicReplace;
std::function<base::Error(const std::string&)> removeFile = platform::RemoveFile;

void ResetFileOps() {
  openForReplay = defaultOpenForReplay;
  seekFile = defaultSeekFile;
  writeData = platform::WriteAll;
  writeAll = platform::WriteAll;
  readAt = platform::ReadAt;
  makeDirs = platform::MakeDirs;
  openReadWrite = platform::OpenReadWrite;
  fileSize = platform::FileSize;
  truncateFile = platform::Truncate;
  syncFile = platform::Sync;
  closeFile = platform::Close;
  createExclusive = platform::CreateExclusive;
  replaceFile = platform::AtomicReplace;
  removeFile = platform::RemoveFile;
}

}  // namespace zelqora::wal
