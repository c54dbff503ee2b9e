#pragma once

// Owns a POSIX file descriptor and closes it once. The one descriptor wrapper in the tree:
// every open()/pipe()/socket() result that this process keeps lands in one of these.
//
//   platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return base::Error::FromErrno(errno);
//   ::read(fd.get(), buf, n);

#include <unistd.h>

#include <utility>

namespace zelqora::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`. Returns close()'s result, 0 when
  // nothing was held, so callers that must see a failed close (fsync'd data) can.
  int reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) return ::close(old);
    return 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace zelqora::platform
