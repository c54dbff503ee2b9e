#include "transport/grpc_engine.h"

#include <absl/status/status.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "base/timer_thread.h"

namespace zelqora::transport {

namespace {

namespace ee = grpc_event_engine::experimental;
using Task = absl::AnyInvocable<void()>;
using Clock = std::chrono::steady_clock;

base::MonoTime DueIn(ee::EventEngine::Duration when) {
  const Clock::time_point now = Clock::now();
  if (when <= ee::EventEngine::Duration::zero()) return now;
  if (when >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(when);
}

// The engine's timers not yet run, so that the engine can take them out when it goes. Shared
// with the timers themselves, which may run after the engine has gone.
struct Timers {
  base::Mutex mu;
  std::map<uint64_t, base::timer_thread::Handle> pending ABSL_GUARDED_BY(mu);
};

// std::function needs a copyable target; the closure is moved into it once and run once.
std::function<void()> Once(Task task) {
  return [t = std::make_shared<Task>(std::move(task))] { (*t)(); };
}

class TimerThreadEngine final : public ee::EventEngine {
 public:
  ~TimerThreadEngine() override {
    std::map<uint64_t, base::timer_thread::Handle> pending;
    {
      base::MutexLock lock(timers_->mu);
      pending.swap(timers_->pending);
    }
    for (const auto& [seq, h] : pending) base::timer_thread::Cancel(h);
  }

  bool IsWorkerThread() override { return base::timer_thread::OnTimerThread(); }

  void Run(Closure* closure) override {
    base::timer_thread::RunSoon([closure] { closure->Run(); });
  }
  void Run(Task closure) override { base::timer_thread::RunSoon(Once(std::move(closure))); }

  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return RunAfter(when, [closure] { closure->Run(); });
  }
  TaskHandle RunAfter(Duration when, Task closure) override {
    const base::MonoTime at = DueIn(when);
    base::MutexLock lock(timers_->mu);
    // Under the lock, so that the timer cannot run and take out its entry before it is in.
    base::timer_thread::Handle h = base::timer_thread::RunAt(
        at, [timers = timers_, run = Once(std::move(closure)), seq = next_seq_]() {
          {
            base::MutexLock lock(timers->mu);
            timers->pending.erase(seq);
          }
          run();
        });
    timers_->pending.emplace(next_seq_, h);
    TaskHandle handle;
    handle.keys[0] = static_cast<intptr_t>(next_seq_++);
    handle.keys[1] = static_cast<intptr_t>(at.time_since_epoch().count());
    return handle;
  }

  bool Cancel(TaskHandle handle) override {
    base::timer_thread::Handle h;
    {
      base::MutexLock lock(timers_->mu);
      auto it = timers_->pending.find(static_cast<uint64_t>(handle.keys[0]));
      if (it == timers_->pending.end()) return false;
      h = it->second;
      timers_->pending.erase(it);
    }
    return base::timer_thread::Cancel(h);
  }

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>, const ee::EndpointConfig&,
      std::unique_ptr<ee::MemoryAllocatorFactory>) override {
    return absl::UnimplementedError("listeners are gRPC's I/O manager's");
  }

  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress&,
                           const ee::EndpointConfig&, ee::MemoryAllocator, Duration) override {
    Run([cb = std::move(on_connect)]() mutable {
      cb(absl::UnimplementedError("connections are gRPC's I/O manager's"));
    });
    return {{0, 0}};
  }
  bool CancelConnect(ConnectionHandle) override { return false; }

  // gRPC 1.51 resolves names through its I/O manager and never asks an engine for a resolver.
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override {
    return nullptr;
  }

 private:
  const std::shared_ptr<Timers> timers_ = std::make_shared<Timers>();
  uint64_t next_seq_ ABSL_GUARDED_BY(timers_->mu) = 1;
};

}  // namespace

std::unique_ptr<grpc_event_engine::experimental::EventEngine> NewTimerThreadEngine() {
  return std::make_unique<TimerThreadEngine>();
}

}  // namespace zelqora::transport
