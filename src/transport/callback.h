#pragma once
// A callback slot that one thread may fill while another thread may be calling it: start-up
// installs the command callbacks after the stream client's tasks are already running, and the
// listener task calls them. Set and call are safe from any thread; a call made before anything
// was installed does nothing.
//
//   client->on_flush.Set([&] { agent->FlushNow(); });
//   client->on_flush();   // on the listener task

#include <functional>
#include <memory>
#include <utility>

#include "base/mutex.h"

namespace zelqora::transport {

template <class Sig>
class Callback;

template <class... Args>
class Callback<void(Args...)> {
 public:
  using Fn = std::function<void(Args...)>;

  // Installs `fn`; an empty function removes the callback.
  void Set(Fn fn) {
    auto next = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    base::MutexLock lock(mu_);
    fn_ = std::move(next);
  }

  explicit operator bool() const { return Load() != nullptr; }

  // Runs the installed callback outside the lock, so a callback may replace itself. Returns
  // whether one was installed.
  bool operator()(Args... args) const {
    auto fn = Load();
    if (!fn) return false;
    (*fn)(std::forward<Args>(args)...);
    return true;
  }

 private:
  std::shared_ptr<const Fn> Load() const {
    base::MutexLock lock(mu_);
    return fn_;
  }
  mutable base::Mutex mu_;
  std::shared_ptr<const Fn> fn_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zelqora::transport
