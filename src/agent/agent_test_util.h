#pragma once
// Fakes for the agent loop's seams: collectors, transport, write-ahead log and ticker.

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/eventually_test_util.h"
#include "base/mutex.h"

namespace zelqora::agent::testing {

using namespace std::chrono_literals;

using base::Eventually;

class FakeCollector : public Collector {
 public:
  FakeCollector(std::string name, Metrics out) : name_(std::move(name)), out_(std::move(out)) {}
  bool Available() override { return available; }
  base::Result<Metrics> Collect(const base::Context& ctx) override {
    ++calls;
    {
      base::MutexLock lock(mu_);
      last_deadline_ = ctx.Deadline();
    }
    if (fail) return base::Error::New("boom");
    return out_;
  }
  std::string Name() const override { return name_; }
  std::optional<base::MonoTime> LastDeadline() {
    base::MutexLock lock(mu_);
    return last_deadline_;
  }

  // Set before the agent runs.
  bool available = true;
  bool fail = false;
  std::atomic<int> calls{0};

 private:
  std::string name_;
  Metrics out_;
  base::Mutex mu_;
  std::optional<base::MonoTime> last_deadline_ ABSL_GUARDED_BY(mu_);
};

// Records every list it is sent; fails as told. Waiters block until a number of sends has
// happened.
class FakeTransport : public Transport {
 public:
  base::Error Send(const base::Context& ctx, const Metrics& m, base::Duration interval) override {
    base::MutexLock lock(mu_);
    sent_.push_back(m);
    intervals_.push_back(interval);
    deadlines_.push_back(ctx.Deadline());
    base::Error err;
    if (fail_next_ > 0) {
      --fail_next_;
      err = Failure();
    } else if (fail_from_send_ > 0 && static_cast<int>(sent_.size()) >= fail_from_send_) {
      err = Failure();
    }
    cv_.NotifyAll();
    if (hook_) {
      auto h = hook_;
      lock.Unlock();
      h();
      lock.Lock();
    }
    return err;
  }
  base::Error Close() override {
    closed = true;
    return close_err;
  }

  // The next `n` sends fail.
  void FailNext(int n) {
    base::MutexLock lock(mu_);
    fail_next_ = n;
  }
  // Every send from this (1-based) number on fails.
  void FailFromSend(int n) {
    base::MutexLock lock(mu_);
    fail_from_send_ = n;
  }
  // Runs after each send, outside the lock.
  void SetHook(std::function<void()> hook) {
    base::MutexLock lock(mu_);
    hook_ = std::move(hook);
  }

  void WaitSends(size_t n) {
    base::MutexLock lock(mu_);
    bool reached = cv_.WaitFor(lock, 10s, [&] {
      mu_.AssertHeld();
      return sent_.size() >= n;
    });
    ASSERT_TRUE(reached) << "only " << sent_.size() << " sends";
  }
  size_t Sends() {
    base::MutexLock lock(mu_);
    return sent_.size();
  }
  std::vector<Metrics> Sent() {
    base::MutexLock lock(mu_);
    return sent_;
  }
  std::vector<std::optional<base::MonoTime>> Deadlines() {
    base::MutexLock lock(mu_);
    return deadlines_;
  }
  // The interval each list was sent with.
  std::vector<base::Duration> Intervals() {
    base::MutexLock lock(mu_);
    return intervals_;
  }

  std::atomic<bool> closed{false};
  // Set before the agent runs.
  base::Error close_err;

 private:
  base::Error Failure() const { return base::Error::New("stream down"); }

  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Metrics> sent_ ABSL_GUARDED_BY(mu_);
  std::vector<std::optional<base::MonoTime>> deadlines_ ABSL_GUARDED_BY(mu_);
  std::vector<base::Duration> intervals_ ABSL_GUARDED_BY(mu_);
  int fail_next_ ABSL_GUARDED_BY(mu_) = 0;
  int fail_from_send_ ABSL_GUARDED_BY(mu_) = 0;
  std::function<void()> hook_ ABSL_GUARDED_BY(mu_);
};

// Tickers that tick only when the test says so. Every ticker made shares one record.
class FakeTickers : public TickerFactory {
 public:
  std::unique_ptr<Ticker> NewTicker(base::Duration d, std::function<void()> fn) override {
    base::MutexLock lock(mu_);
    intervals_.push_back(d);
    on_tick_ = std::move(fn);
    return std::make_unique<FakeTicker>(this);
  }

  // Runs the tick callback of the last ticker made, as its thread would.
  void Tick() {
    std::function<void()> fn;
    {
      base::MutexLock lock(mu_);
      fn = on_tick_;
    }
    ASSERT_TRUE(fn);
    fn();
  }
  // The creation interval, then every reset.
  std::vector<base::Duration> Intervals() {
    base::MutexLock lock(mu_);
    return intervals_;
  }
  bool Stopped() {
    base::MutexLock lock(mu_);
    return stopped_;
  }

 private:
  class FakeTicker : public Ticker {
   public:
    explicit FakeTicker(FakeTickers* f) : f_(f) {}
    void Reset(base::Duration d) override {
      base::MutexLock lock(f_->mu_);
      f_->intervals_.push_back(d);
    }
    void Stop() override {
      base::MutexLock lock(f_->mu_);
      f_->stopped_ = true;
    }

   private:
    FakeTickers* f_;
  };

  base::Mutex mu_;
  std::function<void()> on_tick_ ABSL_GUARDED_BY(mu_);
  std::vector<base::Duration> intervals_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace zelqora::agent::testing
