#include "agent/ticker.h"

#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"

namespace zelqora::agent {

namespace {

// Each tick is the deadline of a context, which the process's timer thread (base/timer_thread.h)
// fires: the ticker needs no thread of its own, and that thread wakes for a tick only
// when it falls due. Its clock is the machine's steady clock, which that thread waits on.
class SystemTicker : public Ticker {
 public:
  SystemTicker(const base::Clock& clock, base::Duration interval, std::function<void()> on_tick)
      : s_(std::make_shared<State>(clock, std::move(on_tick))) {
    {
      base::MutexLock lock(s_->mu);
      s_->interval = interval;
      s_->next = base::AddSaturated(clock.Monotonic(), interval);
    }
    Arm(s_);
  }
  ~SystemTicker() override { Stop(); }

  void Reset(base::Duration interval) override {
    base::CancelFunc pending;
    std::optional<base::Context> ctx;  // alive until cancelled, which takes its deadline out
    {
      base::MutexLock lock(s_->mu);
      if (s_->stopped) return;
      s_->interval = interval;
      s_->next = base::AddSaturated(s_->clock.Monotonic(), interval);
      ++s_->generation;
      pending = std::move(s_->cancel);
      ctx = std::move(s_->pending);
      s_->pending.reset();
    }
    if (pending) pending();
    Arm(s_);
  }

  // Once it returns, `on_tick` runs no more (unless Stop is called from `on_tick` itself).
  void Stop() override {
    base::CancelFunc pending;
    std::optional<base::Context> ctx;
    {
      base::MutexLock lock(s_->mu);
      s_->stopped = true;
      ++s_->generation;
      pending = std::move(s_->cancel);
      ctx = std::move(s_->pending);
      s_->pending.reset();
      if (s_->ticking_on != std::this_thread::get_id()) {
        s_->tick_done.Wait(lock, [&] {
          s_->mu.AssertHeld();
          return s_->ticking_on == std::thread::id();
        });
      }
    }
    if (pending) pending();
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
    // Counts arms, resets and the stop: a context that ends under an older number is not a tick.
    uint64_t generation ABSL_GUARDED_BY(mu) = 0;
    bool stopped ABSL_GUARDED_BY(mu) = false;
    // The pending tick's context, held here: the deadline thread holds it only weakly.
    std::optional<base::Context> pending ABSL_GUARDED_BY(mu);
    base::CancelFunc cancel ABSL_GUARDED_BY(mu);
    std::thread::id ticking_on ABSL_GUARDED_BY(mu);  // the thread in `on_tick`, if one is
  };

  // A context whose deadline is the next tick.
  static void Arm(const std::shared_ptr<State>& s) {
    base::MonoTime at;
    uint64_t generation;
    {
      base::MutexLock lock(s->mu);
      if (s->stopped) return;
      at = s->next;
      generation = ++s->generation;
    }
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), at);
    {
      base::MutexLock lock(s->mu);
      if (s->generation != generation) {
        lock.Unlock();
        cancel();  // reset or stopped meanwhile
        return;
      }
      s->pending = ctx;
      s->cancel = cancel;
    }
    // Runs on the deadline thread at the tick, or here at once when the tick is already due;
    // also when the context is cancelled, which the generation tells apart.
    ctx.OnDone([w = std::weak_ptr<State>(s), generation] {
      if (auto s = w.lock()) Fired(s, generation);
    });
  }

  static void Fired(const std::shared_ptr<State>& s, uint64_t generation) {
    {
      base::MutexLock lock(s->mu);
      if (s->stopped || s->generation != generation) return;
      const base::MonoTime at = s->next;
      s->next = base::AddSaturated(at, s->interval);
      const base::MonoTime now = s->clock.Monotonic();
      if (s->next <= now) s->next = base::AddSaturated(now, s->interval);
      s->pending.reset();
      s->cancel = nullptr;
      s->ticking_on = std::this_thread::get_id();
    }
    s->on_tick();
    {
      base::MutexLock lock(s->mu);
      s->ticking_on = std::thread::id();
    }
    s->tick_done.NotifyAll();
    Arm(s);
  }

  std::shared_ptr<State> s_;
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
