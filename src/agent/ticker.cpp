#include "agent/ticker.h"

#include "base/context.h"

namespace zelqora::agent {

namespace {

class SystemTicker : public Ticker {
 public:
  SystemTicker(base::Duration interval, std::function<void()> on_tick)
      : interval_(interval), on_tick_(std::move(on_tick)) {
    next_ = std::chrono::steady_clock::now() + interval_;
    thread_ = std::thread([this] { Loop(); });
  }
  ~SystemTicker() override { Stop(); }

  void Reset(base::Duration interval) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      interval_ = interval;
      next_ = std::chrono::steady_clock::now() + interval_;
    }
    cv_.notify_all();
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopped_) {
      auto at = next_;
      if (cv_.wait_until(lock, at, [&] { return stopped_ || next_ != at; })) continue;
      next_ = at + interval_;
      if (next_ <= std::chrono::steady_clock::now())
        next_ = std::chrono::steady_clock::now() + interval_;
      lock.unlock();
      on_tick_();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  base::Duration interval_;  // guarded by mu_
  base::MonoTime next_;      // guarded by mu_
  bool stopped_ = false;     // guarded by mu_
  std::function<void()> on_tick_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Ticker> NewSystemTicker(base::Duration interval, std::function<void()> on_tick) {
  return std::make_unique<SystemTicker>(interval, std::move(on_tick));
}

}  // namespace zelqora::agent
