#include "agent/ticker.h"

#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/timer_thread.h"

namespace zelqora::agent {

namespace {

// Each tick runs on the process's timer thread (base/timer_thread.h): the ticker needs no thread
// of its own, and that thread wakes for a tick only when it falls due. Its clock is the
// machine's steady clock, which that thread waits on.
class SystemTicker : public Ticker {
 public:
  SystemTicker(const base::Clock& clock, base::Duration interval, std::function<void()> on_tick)
      : s_(std::make_shared<State>(clock, std::move(on_tick))) {
    base::MutexLock lock(s_->mu);
    s_->interval = interval;
    s_->next = base::AddSaturated(clock.Monotonic(), interval);
    Arm(s_);
  }
  ~SystemTicker() override { Stop(); }

  void Reset(base::Duration interval) override {
    std::optional<base::timer_thread::Handle> pending;
    {
      base::MutexLock lock(s_->mu);
      if (s_->stopped) return;
      s_->interval = interval;
      s_->next = base::AddSaturated(s_->clock.Monotonic(), interval);
      pending = std::exchange(s_->pending, std::nullopt);
      Arm(s_);
    }
    if (pending) base::timer_thread::Cancel(*pending);
  }

  // Once it returns, `on_tick` runs no more (unless Stop is called from `on_tick` itself).
  void Stop() override {
    std::optional<base::timer_thread::Handle> pending;
    {
      base::MutexLock lock(s_->mu);
      s_->stopped = true;
      ++s_->generation;
      pending = std::exchange(s_->pending, std::nullopt);
      if (s_->ticking_on != std::this_thread::get_id()) {
        s_->tick_done.Wait(lock, [&] {
          s_->mu.AssertHeld();
          return s_->ticking_on == std::thread::id();
        });
      }
    }
    if (pending) base::timer_thread::Cancel(*pending);
  }

 private:
  struct State {
    State(const base::Clock& c, std::function<void()> f) : clock(c), on_tick(std::move(f)) {}
    const base::Clock& clock;
    const std::function<void()> on_tick;
    base::Mutex mu;
    base::CondVar tick_done;
    base::Duration interval ABSL_GUARDED_BY(mu);
    base::MonoTime next ABSL_GUARDED_BY(mu);
    // Counts arms and the stop: a tick armed under an older number does not run.
    uint64_t generation ABSL_GUARDED_BY(mu) = 0;
    bool stopped ABSL_GUARDED_BY(mu) = false;
    std::optional<base::timer_thread::Handle> pending ABSL_GUARDED_BY(mu);
    std::thread::id ticking_on ABSL_GUARDED_BY(mu);  // the thread in `on_tick`, if one is
  };

  // The next tick, at `next`. Adding to the timer thread never runs anything on this thread.
  static void Arm(const std::shared_ptr<State>& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s->mu) {
    const uint64_t generation = ++s->generation;
    s->pending = base::timer_thread::RunAt(s->next, [w = std::weak_ptr<State>(s), generation] {
      if (auto s = w.lock()) Fired(s, generation);
    });
  }

  static void Fired(const std::shared_ptr<State>& s, uint64_t generation) {
    {
      base::MutexLock lock(s->mu);
      if (s->stopped || s->generation != generation) return;
      s->pending.reset();
      s->ticking_on = std::this_thread::get_id();
    }
    s->on_tick();
    base::MutexLock lock(s->mu);
    s->ticking_on = std::thread::id();
    s->tick_done.NotifyAll();
    if (s->stopped || s->generation != generation) return;  // reset or stopped meanwhile
    const base::MonoTime at = s->next;
    s->next = base::AddSaturated(at, s->interval);
    const base::MonoTime now = s->clock.Monotonic();
    if (s->next <= now) s->next = base::AddSaturated(now, s->interval);
    Arm(s);
  }

  std::shared_ptr<State> s_;
};

// The schedule alone, for an owner that waits on its own: the agent loop sleeps until the tick
// and wakes by itself, where a tick fired by the timer thread wakes that thread and then the
// loop.
class WaitedTicker final : public Ticker {
 public:
  explicit WaitedTicker(base::Duration interval)
      : interval_(interval), next_(base::AddSaturated(Now(), interval)) {}

  void Reset(base::Duration interval) override {
    if (stopped_) return;
    interval_ = interval;
    next_ = base::AddSaturated(Now(), interval);
  }
  void Stop() override { stopped_ = true; }
  std::optional<base::MonoTime> Due() const override {
    if (stopped_) return std::nullopt;
    return next_;
  }
  bool Take(base::MonoTime now) override {
    if (stopped_ || now < next_) return false;
    next_ = base::AddSaturated(next_, interval_);
    if (next_ <= now) next_ = base::AddSaturated(now, interval_);
    return true;
  }

 private:
  static base::MonoTime Now() { return base::SystemClock().Monotonic(); }

  base::Duration interval_;
  base::MonoTime next_;
  bool stopped_ = false;
};

class SystemTickerFactory final : public TickerFactory {
 public:
  std::unique_ptr<Ticker> NewTicker(base::Duration interval,
                                    std::function<void()> on_tick) override {
    return std::make_unique<SystemTicker>(base::SystemClock(), interval, std::move(on_tick));
  }
  std::unique_ptr<Ticker> NewWaitedTicker(base::Duration interval) override {
    return std::make_unique<WaitedTicker>(interval);
  }
};

}  // namespace

TickerFactory& SystemTickers() {
  static SystemTickerFactory factory;
  return factory;
}

}  // namespace zelqora::agent
