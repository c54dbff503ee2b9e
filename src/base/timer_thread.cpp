#include "base/timer_thread.h"

#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace zelqora::base::timer_thread {

namespace {

// Adding wakes the thread only when the new entry comes before the time it is already waiting
// for: a wait that ends with nothing due just waits again.
class Thread {
 public:
  static Thread& Get() {
    static Thread* t = new Thread();  // never destroyed: used until process exit
    return *t;
  }

  Handle Add(MonoTime at, std::function<void()> fn) {
    Handle h{at, 0};
    bool earliest;
    {
      MutexLock lock(mu_);
      h.seq = seq_++;
      queue_.emplace(Key(at, h.seq), std::move(fn));
      earliest = waiting_ && (!waiting_until_ || at < *waiting_until_);
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    if (earliest) cv_.NotifyOne();
    return h;
  }

  // Without a wake-up: a thread waiting for this entry finds nothing due, and waits on.
  bool Remove(Handle h) {
    std::function<void()> removed;
    {
      MutexLock lock(mu_);
      auto it = queue_.find(Key(h.at, h.seq));
      if (it == queue_.end()) return false;
      removed = std::move(it->second);
      queue_.erase(it);
    }
    return true;  // `removed` is destroyed without the lock
  }

  bool Here() {
    MutexLock lock(mu_);
    return started_ && thread_ == std::this_thread::get_id();
  }

  size_t Pending(MonoTime after) {
    MutexLock lock(mu_);
    size_t n = 0;
    for (const auto& [key, fn] : queue_) n += key.first > after;
    return n;
  }

 private:
  using Key = std::pair<MonoTime, uint64_t>;

  void Loop() {
    MutexLock lock(mu_);
    thread_ = std::this_thread::get_id();
    for (;;) {
      if (queue_.empty()) {
        // The time of the last wait stays the target: one wake-up is due then anyway.
        if (waiting_until_ && std::chrono::steady_clock::now() < *waiting_until_) {
          Wait(lock, *waiting_until_);
        } else {
          Wait(lock, std::nullopt);
        }
        continue;
      }
      auto first = queue_.begin();
      const MonoTime at = first->first.first;
      if (std::chrono::steady_clock::now() < at) {
        Wait(lock, at);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      queue_.erase(first);
      lock.Unlock();
      fn();
      fn = nullptr;  // what it holds is released here, without the lock
      lock.Lock();
    }
  }

  void Wait(MutexLock& lock, std::optional<MonoTime> until) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    waiting_ = true;
    waiting_until_ = until;
    if (until) {
      cv_.WaitUntil(lock, *until);
    } else {
      cv_.Wait(lock);
    }
    waiting_ = false;
  }

  Mutex mu_;
  CondVar cv_;  // an entry was added that is due before the current wait ends
  // Whether the thread waits, and until when (none: until an entry is added).
  bool waiting_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<MonoTime> waiting_until_ ABSL_GUARDED_BY(mu_);
  std::map<Key, std::function<void()>> queue_ ABSL_GUARDED_BY(mu_);
  uint64_t seq_ ABSL_GUARDED_BY(mu_) = 0;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  std::thread::id thread_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

Handle RunAt(MonoTime at, std::function<void()> fn) { return Thread::Get().Add(at, std::move(fn)); }

Handle RunSoon(std::function<void()> fn) {
  return Thread::Get().Add(std::chrono::steady_clock::now(), std::move(fn));
}

bool Cancel(Handle h) { return Thread::Get().Remove(h); }

bool OnTimerThread() { return Thread::Get().Here(); }

size_t Pending(MonoTime after) { return Thread::Get().Pending(after); }

}  // namespace zelqora::base::timer_thread
