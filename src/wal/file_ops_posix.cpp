// POSIX bindings of the write-ahead log's file operations.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "wal/file_ops.h"

namespace zelqora::wal {
namespace {

// Binds the write-ahead log's replaceable operations to POSIX calls. Callers go through the global
// std::function variables near the end, which start out on the static functions defined here and
// which ResetFileOps puts back. Replay gets a ReplayFile with a descriptor of its own, while the
// other operations work on the plain descriptor that open_read_write or create_exclusive returned
// and that the caller must hand to close_file. Failed system calls come back as errors built from
// errno.
base::Error WriteFully(int fd, std::string_view data) { return base::WriteAll(fd, data); }

class PosixReplayFile final : public ReplayFile {
 public:
  // Takes ownership of `fd`: from here on either Close or the destructor closes it.
  explicit PosixReplayFile(int fd) : fd_(fd) {}
  ~PosixReplayFile() override {
    // Covers a reader dropped without Close. A destructor has no way to return the close error, so
    // callers who want it must call Close.
    if (fd_ >= 0) ::close(fd_);
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    // Retries only when a signal interrupted the read before any byte arrived. A count below `n`
    // is a normal result and not yet the end of the file; only 0 is.
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Error::FromErrno(errno);
    }
  }

  base::Result<int64_t> Size() override {
    // Asks the system on each call, so growth of the file after the open is seen.
    struct stat st;
    if (::fstat(fd_, &st) != 0) return base::Error::FromErrno(errno);
    return static_cast<int64_t>(st.st_size);
  }

  base::Error Close() override {
    int fd = fd_;
    // Cleared before the close, whatever its result, so that the destructor cannot close the same
    // number again after the system may have given it to another file. A second Close gets EBADF.
    fd_ = -1;
    if (::close(fd) != 0) return base::Error::FromErrno(errno);
    return {};
  }

 private:
  int fd_;
};

base::Result<std::unique_ptr<ReplayFile>> DefaultOpenForReplay(const std::string& path) {
  // A fresh open rather than a duplicated descriptor: duplicates share one file position, so
  // reading would move the append handle. Without O_CREAT a missing log stays missing and gives
  // ENOENT.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno);
  return std::unique_ptr<ReplayFile>(new PosixReplayFile(fd));
}

base::Result<int64_t> DefaultSeekFile(FileHandle fd, int64_t offset, Whence whence) {
  int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd, static_cast<off_t>(offset), w);
  if (pos < 0) return base::Error::FromErrno(errno);
  // lseek reports the position from the start whatever `whence` was, so offset 0 with kEnd yields
  // the file's size.
  return static_cast<int64_t>(pos);
}

// Like `mkdir -p -m 0755`: only the folders that are missing are created.
base::Error DefaultMakeDirs(const std::string& dir) {
  if (dir.empty()) return base::Error::FromErrno(ENOENT);
  struct stat st;
  // Ends the recursion at the deepest folder that exists. stat follows symbolic links, so a link
  // to a folder counts as one. Any stat failure falls through, and mkdir then reports the real
  // error.
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Error() : base::Error::FromErrno(ENOTDIR);
  }
  // Trailing slashes go first, or the cut would only remove the slash: "/a/b/" becomes "/a/b",
  // then "/a". With "logs" or "/logs" there is no parent left to create.
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    parent.resize(slash);
    if (base::Error err = DefaultMakeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Saved because the stat below may overwrite errno.
    int e = errno;
    // Someone else may have created it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Error::FromErrno(e);
  }
  return {};
}

base::Result<FileHandle> DefaultOpenReadWrite(const std::string& path) {
  // Without O_APPEND, writes land at the handle's position, which starts at 0: to add to an
  // existing log, seek to the end first.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error::FromErrno(errno);
  return fd;
}

base::Result<int64_t> DefaultFileSize(FileHandle fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Error::FromErrno(errno);
  return static_cast<int64_t>(st.st_size);
}

base::Error DefaultTruncateFile(FileHandle fd, int64_t length) {
  // Leaves the handle's position alone. With the position at 100 and a cut to 60, the next write
  // would land at 100 and leave bytes 60 to 99 as zeros, so seek after shortening.
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return base::Error::FromErrno(errno);
  }
  return {};
}

base::Result<size_t> DefaultReadAt(FileHandle fd, int64_t offset, char* buf, size_t n) {
  for (;;) {
    // pread takes its own offset, so a handle positioned for appending can be read without a seek
    // back.
    ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::Error::FromErrno(errno);
  }
}

base::Error DefaultSyncFile(FileHandle fd) {
  if (::fsync(fd) != 0) return base::Error::FromErrno(errno);
  return {};
}

base::Error DefaultCloseFile(FileHandle fd) {
  if (::close(fd) != 0) return base::Error::FromErrno(errno);
  return {};
}

base::Result<FileHandle> DefaultCreateExclusive(const std::string& path) {
  // O_EXCL makes the existence check and the creation one step; an existing path gives EEXIST.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error::FromErrno(errno);
  return fd;
}

base::Error DefaultReplaceFile(const std::string& from, const std::string& to) {
  // Both paths must be on the same file system, or rename fails with EXDEV. Descriptors open on
  // the old `to` keep referring to the replaced file.
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Error::FromErrno(errno);
  return {};
}

base::Error DefaultRemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Error::FromErrno(errno);
  return {};
}

}  // namespace

std::function<base::Result<std::unique_ptr<ReplayFile>>(const std::string&)> open_for_replay =
    DefaultOpenForReplay;
std::function<base::Result<int64_t>(FileHandle, int64_t, Whence)> seek_file = DefaultSeekFile;
// Separate from write_all although both share a default, so that a test can fail a record's bytes
// while its length prefix is still written.
std::function<base::Error(FileHandle, std::string_view)> write_data = WriteFully;
std::function<base::Error(FileHandle, std::string_view)> write_all = WriteFully;
std::function<base::Result<size_t>(FileHandle, int64_t, char*, size_t)> read_at = DefaultReadAt;
std::function<base::Error(const std::string&)> make_dirs = DefaultMakeDirs;
std::function<base::Result<FileHandle>(const std::string&)> open_read_write = DefaultOpenReadWrite;
std::function<base::Result<int64_t>(FileHandle)> file_size = DefaultFileSize;
std::function<base::Error(FileHandle, int64_t)> truncate_file = DefaultTruncateFile;
std::function<base::Error(FileHandle)> sync_file = DefaultSyncFile;
std::function<base::Error(FileHandle)> close_file = DefaultCloseFile;
std::function<base::Result<FileHandle>(const std::string&)> create_exclusive =
    DefaultCreateExclusive;
std::function<base::Error(const std::string&, const std::string&)> replace_file =
    DefaultReplaceFile;
std::function<base::Error(const std::string&)> remove_file = DefaultRemoveFile;

// Repeats the initial bindings above; a new operation must be added in both places, or a test's
// replacement would outlast the reset.
void ResetFileOps() {
  open_for_replay = DefaultOpenForReplay;
  seek_file = DefaultSeekFile;
  write_data = WriteFully;
  write_all = WriteFully;
  read_at = DefaultReadAt;
  make_dirs = DefaultMakeDirs;
  open_read_write = DefaultOpenReadWrite;
  file_size = DefaultFileSize;
  truncate_file = DefaultTruncateFile;
  sync_file = DefaultSyncFile;
  close_file = DefaultCloseFile;
  create_exclusive = DefaultCreateExclusive;
  replace_file = DefaultReplaceFile;
  remove_file = DefaultRemoveFile;
}

}  // namespace zelqora::wal
