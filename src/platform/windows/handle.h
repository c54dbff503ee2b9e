#pragma once

// Owns a Win32 HANDLE and closes it once. The one handle wrapper for the Windows code: files,
// processes, threads, pipes, events and job objects all land in one of these.
// INVALID_HANDLE_VALUE and null both mean "none".

#include <windows.h>

#include <utility>

namespace zelqora::platform::windows {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    HANDLE old = std::exchange(h_, h == INVALID_HANDLE_VALUE ? nullptr : h);
    if (old) CloseHandle(old);
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace zelqora::platform::windows
