// The file system on Windows, on the Windows file layer (files.h): every handle shares read,
// write and delete access, so a reader opens beside the log's append handle and a replacement
// works while the log is open. Mode bits mean nothing here: an owner-only file gets its access
// list when it is created.

#include "platform/fs.h"

#include <windows.h>

#include "platform/windows/files.h"
#include "platform/windows/handle.h"
#include "platform/windows/winerror.h"

namespace zelqora::platform {
namespace {

using windows::UniqueHandle;

class WindowsFile final : public File {
 public:
  explicit WindowsFile(UniqueHandle h) : h_(std::move(h)) {}

  base::Error WriteAll(std::string_view data) override {
    if (!h_) return Closed();
    return platform::WriteAll(h_.get(), data);
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!h_) return Closed();
    return platform::Read(h_.get(), buf, n);
  }
  base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    if (!h_) return Closed();
    return platform::ReadAt(h_.get(), offset, buf, n);
  }
  base::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (!h_) return Closed();
    SeekFrom from = whence == Whence::kStart     ? SeekFrom::kStart
                    : whence == Whence::kCurrent ? SeekFrom::kCurrent
                                                 : SeekFrom::kEnd;
    return platform::Seek(h_.get(), offset, from);
  }
  base::Result<int64_t> Size() override {
    if (!h_) return Closed();
    return FileSize(h_.get());
  }
  base::Error Truncate(int64_t length) override {
    if (!h_) return Closed();
    return platform::Truncate(h_.get(), length);
  }
  base::Error Sync() override {
    if (!h_) return Closed();
    return platform::Sync(h_.get());
  }
  // The access list was set when the file was created; nothing is left to change.
  base::Error RestrictToOwner() override { return {}; }
  base::Error Close() override {
    if (!h_) return Closed();
    return platform::Close(h_.release());
  }

 private:
  static base::Error Closed() { return WinError(ERROR_INVALID_HANDLE); }

  UniqueHandle h_;
};

base::Result<std::unique_ptr<File>> Own(base::Result<FileHandle> h) {
  if (!h) return h.error();
  return std::unique_ptr<File>(new WindowsFile(UniqueHandle(static_cast<HANDLE>(*h))));
}

class WindowsFileSystem final : public FileSystem {
 public:
  base::Result<std::unique_ptr<File>> OpenReadWrite(const std::string& path) override {
    return Own(platform::OpenReadWrite(path));
  }
  base::Result<std::unique_ptr<File>> OpenRead(const std::string& path) override {
    return Own(platform::OpenRead(path));
  }
  base::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path,
                                                      Access access) override {
    return Own(access == Access::kOwnerOnly ? CreateOwnerOnly(path)
                                            : platform::CreateExclusive(path));
  }
  base::Error Replace(const std::string& from, const std::string& to) override {
    return AtomicReplace(from, to);
  }
  base::Error Remove(const std::string& path) override { return RemoveFile(path); }
  base::Error MakeDirs(const std::string& dir) override { return platform::MakeDirs(dir); }
  // MoveFileEx with write-through has already put the rename on disk; Windows has no call that
  // flushes a folder.
  base::Error SyncDir(const std::string&) override { return {}; }
};

}  // namespace

FileSystem& RealFileSystem() {
  static WindowsFileSystem* fs = new WindowsFileSystem;
  return *fs;
}

bool IsAlreadyExists(const base::Error& err) {
  uint32_t code = WinErrorCodeOf(err);
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

}  // namespace zelqora::platform
