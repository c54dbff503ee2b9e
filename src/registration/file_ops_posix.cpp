// POSIX bindings of the state file's operations.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/file.h"
#include "registration/file_ops.h"

namespace zelqora::registration {
namespace {

base::Result<TempFile> DefaultCreateTemp(const std::string& dir) {
  // One generator per thread, so concurrent calls share no generator state. A repeated number does
  // no harm, since O_EXCL refuses a name that exists.
  static thread_local std::mt19937 rng(std::random_device{}());
  std::string prefix = dir.empty() ? std::string(".") : dir;
  // An empty folder becomes "./", "/data" becomes "/data/" and "/" stays as it is, so number 42 in
  // "/data" gives "/data/.state-42.tmp".
  if (prefix.back() != '/') prefix += '/';
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = prefix + ".state-" + std::to_string(rng()) + ".tmp";
    // Owner-only from the first moment: the file will hold the refresh token.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The caller now owns both the descriptor and the file, and has to close the one and rename or
    // remove the other.
    if (fd >= 0) return TempFile{fd, path};
    // Another number helps only when the name is taken; a missing folder or denied access would
    // fail the same way on each attempt.
    if (errno != EEXIST) return base::Error::FromErrno(errno);
  }
  return base::Error::FromErrno(EEXIST);
}

base::Error DefaultWriteTemp(StateFileHandle fd, std::string_view data) {
  return base::WriteAll(fd, data);
}

base::Error DefaultChmodTemp(StateFileHandle fd) {
  // The mode given to open is filtered by the process umask; fchmod sets exactly 0600 whatever the
  // umask is.
  if (::fchmod(fd, 0600) != 0) return base::Error::FromErrno(errno);
  return {};
}

base::Error DefaultSyncTemp(StateFileHandle fd) {
  if (::fsync(fd) != 0) return base::Error::FromErrno(errno);
  return {};
}

base::Error DefaultCloseTemp(StateFileHandle fd) {
  // On Linux the descriptor is released even when close reports an error, so a caller must not
  // close it again.
  if (::close(fd) != 0) return base::Error::FromErrno(errno);
  return {};
}

base::Error DefaultRenameFile(const std::string& from, const std::string& to) {
  // Both paths must be on one file system, or rename fails with EXDEV; a temporary file beside its
  // target meets this.
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Error::FromErrno(errno);
  return {};
}

base::Error DefaultRemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Error::FromErrno(errno);
  return {};
}

base::Error DefaultSyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno);
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno; the value is used only when fsync failed.
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::Error::FromErrno(e);
  return {};
}

}  // namespace

std::function<base::Result<TempFile>(const std::string&)> create_temp = DefaultCreateTemp;
std::function<base::Error(StateFileHandle, std::string_view)> write_temp = DefaultWriteTemp;
std::function<base::Error(StateFileHandle)> chmod_temp = DefaultChmodTemp;
std::function<base::Error(StateFileHandle)> sync_temp = DefaultSyncTemp;
std::function<base::Error(StateFileHandle)> close_temp = DefaultCloseTemp;
std::function<base::Error(const std::string&, const std::string&)> rename_file = DefaultRenameFile;
std::function<base::Error(const std::string&)> remove_file = DefaultRemoveFile;
std::function<base::Error(const std::string&)> sync_dir = DefaultSyncDir;

// Each operation has to be listed here, or a replacement made by one test would stay in force for
// the next.
void ResetFileOps() {
  create_temp = DefaultCreateTemp;
  write_temp = DefaultWriteTemp;
  chmod_temp = DefaultChmodTemp;
  sync_temp = DefaultSyncTemp;
  close_temp = DefaultCloseTemp;
  rename_file = DefaultRenameFile;
  remove_file = DefaultRemoveFile;
  sync_dir = DefaultSyncDir;
}

}  // namespace zelqora::registration
