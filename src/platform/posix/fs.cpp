// The file system on POSIX: plain system calls, retried on EINTR.

#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/unique_fd.h"

namespace zelqora::platform {
namespace {

// Call it straight after the failed call, before anything else can change errno.
base::Error LastErrno() { return base::Error::FromErrno(errno); }

// Writes all of `data` to a file descriptor, going on after short writes and interruptions.
base::Error WriteAllFd(int fd, std::string_view data) {
  // Empty data succeeds without a system call. On an error, the bytes written so far stay in the
  // file.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastErrno();
    }
    // After a short write only the rest is sent: if 4 of 10 bytes were taken, the next round
    // offers the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// An open file that owns its descriptor. Read, WriteAll and Seek share the descriptor's one file
// position; ReadAt, Size and Truncate leave it alone.
class PosixFile final : public File {
 public:
  explicit PosixFile(UniqueFd fd) : fd_(std::move(fd)) {}

  base::Error WriteAll(std::string_view data) override { return WriteAllFd(fd_.get(), data); }

  // May return fewer than n bytes; 0 for a non-zero n means the end of the file.
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return LastErrno();
    }
  }

  base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) override {
    for (;;) {
      // pread takes its own offset, so a reader can look elsewhere without disturbing where the
      // next write goes.
      ssize_t got = ::pread(fd_.get(), buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return LastErrno();
    }
  }

  base::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    int w = whence == Whence::kStart ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(fd_.get(), static_cast<off_t>(offset), w);
    if (pos < 0) return LastErrno();
    return static_cast<int64_t>(pos);
  }

  base::Result<int64_t> Size() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return LastErrno();
    return static_cast<int64_t>(st.st_size);
  }

  // The position stays put even when it lies past the new end; a write from there would leave a
  // gap that reads as zeros.
  base::Error Truncate(int64_t length) override {
    while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return LastErrno();
    }
    return {};
  }

  base::Error Sync() override {
    if (::fsync(fd_.get()) != 0) return LastErrno();
    return {};
  }

  // Unlike the mode given at creation, fchmod's mode is not narrowed by the umask. It acts on the
  // open file, whatever its name is by now.
  base::Error RestrictToOwner() override {
    if (::fchmod(fd_.get(), 0600) != 0) return LastErrno();
    return {};
  }

  base::Error Close() override {
    // A closed descriptor is never handed to the system again: its number may already belong
    // to another file.
    if (!fd_) return base::Error::FromErrno(EBADF);
    // reset() forgets the number before it closes, so a failed close is reported once and a second
    // Close gets EBADF.
    if (fd_.reset() != 0) return LastErrno();
    return {};
  }

 private:
  UniqueFd fd_;
};

// `mode` matters only when O_CREAT makes a new file, and the umask narrows it. O_CLOEXEC keeps the
// descriptor from leaking into programs this process starts.
base::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return LastErrno();
  return std::unique_ptr<File>(new PosixFile(std::move(fd)));
}

class PosixFileSystem final : public FileSystem {
 public:
  base::Result<std::unique_ptr<File>> OpenReadWrite(const std::string& path) override {
    // Without O_TRUNC or O_APPEND, existing content is kept and the position starts at 0.
    return OpenFile(path, O_RDWR | O_CREAT, 0644);
  }

  base::Result<std::unique_ptr<File>> OpenRead(const std::string& path) override {
    return OpenFile(path, O_RDONLY, 0);
  }

  base::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path,
                                                      Access access) override {
    // O_EXCL makes the check and the creation one step: of two callers racing for a name, one gets
    // EEXIST.
    return OpenFile(path, O_RDWR | O_CREAT | O_EXCL, access == Access::kOwnerOnly ? 0600 : 0644);
  }

  base::Error Replace(const std::string& from, const std::string& to) override {
    // rename swaps the name in one step, so others see the old file or the new one. Both paths
    // must be on the same file system.
    if (::rename(from.c_str(), to.c_str()) != 0) return LastErrno();
    return {};
  }

  base::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return LastErrno();
    return {};
  }

  // Like `mkdir -p -m 0755`: only the folders that are missing are created.
  base::Error MakeDirs(const std::string& dir) override {
    if (dir.empty()) return base::Error::FromErrno(ENOENT);
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      return S_ISDIR(st.st_mode) ? base::Error() : base::Error::FromErrno(ENOTDIR);
    }
    // Finds the parent by text: "a/b/c/" loses its last slash and is then cut to "a/b".
    std::string parent = dir;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    size_t slash = parent.rfind('/');
    // A name without a slash lies in the current folder, and one right under "/" has the root as
    // its parent; both end the recursion.
    if (slash != std::string::npos && slash > 0) {
      parent.resize(slash);
      if (base::Error err = MakeDirs(parent)) return err;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
      // Saved first, because the stat below may overwrite errno.
      int e = errno;
      // Someone else may have created it meanwhile.
      if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return base::Error::FromErrno(e);
    }
    return {};
  }

  // Flushes the folder's own entries: syncing a file does not by itself make its new or changed
  // name durable. An empty name means the current folder.
  base::Error SyncDir(const std::string& dir) override {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return LastErrno();
    if (::fsync(fd.get()) != 0) return LastErrno();
    return {};
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  // Allocated once and never destroyed, so it can still be used while static objects are torn down
  // at exit.
  static PosixFileSystem* fs = new PosixFileSystem;
  return *fs;
}

bool IsAlreadyExists(const base::Error& err) { return err.Errno() == EEXIST; }

}  // namespace zelqora::platform
