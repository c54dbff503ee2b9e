#pragma once

// The mutex every guarded field names. A thin std::mutex with Clang's thread-safety
// annotations, so `-Wthread-safety` checks that each ABSL_GUARDED_BY field is touched only
// with its lock held. Header-only: it needs no abseil library, only its annotation macros.
//
//   base::Mutex mu_;
//   int count_ ABSL_GUARDED_BY(mu_);
//   void Add() { base::MutexLock lock(mu_); ++count_; }
//
// Waiting: base::CondVar waits on a held MutexLock.

#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zelqora::base {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void Unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  bool TryLock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see it (callbacks).
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

  // BasicLockable, for std::scoped_lock of several mutexes and std::condition_variable_any.
  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mu_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Unlock/Lock in between are allowed (the lock is re-taken
// before the scope ends), for code that must call out without the lock.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() ABSL_UNLOCK_FUNCTION() {
    held_ = false;
    mu_.Unlock();
  }
  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    mu_.Lock();
    held_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable for base::Mutex. Wait* take the held MutexLock; the predicate runs with
// the lock held, which the analysis cannot see through a lambda, so predicates that read
// guarded fields call mu.AssertHeld() first.
class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  void Wait(MutexLock& lock) {
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    cv_.wait(native);
    native.release();
  }
  template <typename Pred>
  void Wait(MutexLock& lock, Pred pred) {
    while (!pred()) Wait(lock);
  }
  // Returns false when the deadline passed first.
  template <typename Clock, typename Duration>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> native(lock.mu_.mu_, std::adopt_lock);
    bool woke = cv_.wait_until(native, deadline) == std::cv_status::no_timeout;
    native.release();
    return woke;
  }
  // Returns pred() as it stood when the wait ended.
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline, Pred pred) {
    while (!pred()) {
      if (!WaitUntil(lock, deadline)) return pred();
    }
    return true;
  }
  // A timeout too large for the clock waits as long as the clock can count.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Pred pred) {
    auto now = std::chrono::steady_clock::now();
    auto room = std::chrono::steady_clock::time_point::max() - now;
    auto deadline =
        timeout >= room
            ? std::chrono::steady_clock::time_point::max()
            : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    return WaitUntil(lock, deadline, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace zelqora::base
