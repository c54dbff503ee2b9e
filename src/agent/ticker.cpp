/*
 * Calls a callback periodically from a dedicated thread per ticker. The thread sleeps until an
 * absolute due time, and Reset and Stop change the shared state under the mutex and wake it to
 * look again. The callback runs with the mutex released.
 */
#include "agent/ticker.h"

#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"

namespace zelqora::agent {

namespace {

// Waits on a condition variable, which runs on the machine's steady clock: `clock` must read
// that clock's time (base::SystemClock()).
class SystemTicker : public Ticker {
 public:
  SystemTicker(const base::Clock& clock, base::Duration interval, std::function<void()> on_tick)
      : clock_(clock), on_tick_(std::move(on_tick)) {
    {
      base::MutexLock lock(mu_);
      interval_ = interval;
      next_ = base::AddSaturated(clock_.Monotonic(), interval_);
    }
    // Started last, once the due time is set and every member is constructed.
    thread_ = std::thread([this] { Loop(); });
  }
  ~SystemTicker() override { Stop(); }

  void Reset(base::Duration interval) override {
    {
      base::MutexLock lock(mu_);
      interval_ = interval;
      next_ = base::AddSaturated(clock_.Monotonic(), interval_);
    }
    cv_.NotifyAll();
  }

  void Stop() override {
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
    }
    cv_.NotifyAll();
    // A thread cannot join itself, so Stop called from the callback only sets the flag and a later
    // call from another thread does the join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Loop() {
    base::MutexLock lock(mu_);
    while (!stopped_) {
      // Remembering the due time lets the wait notice a Reset, which shows as next_ differing from
      // it.
      auto at = next_;
      bool changed = cv_.WaitUntil(lock, at, [&] {
        mu_.AssertHeld();
        return stopped_ || next_ != at;
      });
      if (changed) continue;
      // Counted from the due time rather than from now, so small delays do not add up. It is set
      // before the callback so that a Reset made during the callback is not overwritten.
      next_ = base::AddSaturated(at, interval_);
      base::MonoTime now = clock_.Monotonic();
      // Missed ticks are skipped: with interval 10, due at 100 and woken at 125, the next is 135
      // rather than 110.
      if (next_ <= now) next_ = base::AddSaturated(now, interval_);
      lock.Unlock();
      on_tick_();
      lock.Lock();
    }
  }

  const base::Clock& clock_;
  base::Mutex mu_;
  base::CondVar cv_;
  base::Duration interval_ ABSL_GUARDED_BY(mu_);
  base::MonoTime next_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  const std::function<void()> on_tick_;
  std::thread thread_;
};

class SystemTickerFactory final : public TickerFactory {
 public:
  std::unique_ptr<Ticker> NewTicker(base::Duration interval,
                                    std::function<void()> on_tick) override {
    return std::make_unique<SystemTicker>(base::SystemClock(), interval, std::move(on_tick));
  }
};

}  // namespace

TickerFactory& SystemTickers() {
  static SystemTickerFactory factory;
  return factory;
}

}  // namespace zelqora::agent
