#include "transport/grpc_engine.h"

#include <absl/status/status.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "platform/thread_name.h"

namespace zelqora::transport {

namespace {

namespace ee = grpc_event_engine::experimental;
using Task = absl::AnyInvocable<void()>;
using Clock = std::chrono::steady_clock;

// What the worker and the engine share. The worker holds it too, so that an engine whose last
// reference falls inside one of its own closures can let the worker finish on its own.
struct Work {
  base::Mutex mu;
  base::CondVar changed;
  std::deque<Task> ready ABSL_GUARDED_BY(mu);
  // Keyed by due time, then by a number unique to each timer: the first entry is the next due.
  std::map<std::pair<Clock::time_point, intptr_t>, Task> timers ABSL_GUARDED_BY(mu);
  intptr_t next_id ABSL_GUARDED_BY(mu) = 1;
  bool stop ABSL_GUARDED_BY(mu) = false;
};

void RunWorker(Work& w) {
  platform::NameThisThread("grpc_callbacks");
  base::MutexLock lock(w.mu);
  for (;;) {
    const Clock::time_point now = Clock::now();
    while (!w.timers.empty() && w.timers.begin()->first.first <= now) {
      w.ready.push_back(std::move(w.timers.begin()->second));
      w.timers.erase(w.timers.begin());
    }
    if (!w.ready.empty()) {
      {
        Task task = std::move(w.ready.front());
        w.ready.pop_front();
        lock.Unlock();
        task();
        // Destroyed here, without the lock: what it holds may go back to gRPC.
      }
      lock.Lock();
      continue;
    }
    if (w.stop) {
      auto dropped = std::move(w.timers);
      w.timers.clear();
      lock.Unlock();
      return;
    }
    if (w.timers.empty()) {
      w.changed.Wait(lock);
    } else {
      w.changed.WaitUntil(lock, w.timers.begin()->first.first);
    }
  }
}

Clock::time_point DueIn(ee::EventEngine::Duration when) {
  const Clock::time_point now = Clock::now();
  if (when <= ee::EventEngine::Duration::zero()) return now;
  const auto room = Clock::time_point::max() - now;
  if (when >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(when);
}

class OneThreadEngine final : public ee::EventEngine {
 public:
  OneThreadEngine() : work_(std::make_shared<Work>()) {
    thread_ = std::thread([w = work_] { RunWorker(*w); });
    worker_ = thread_.get_id();
  }

  ~OneThreadEngine() override {
    {
      base::MutexLock lock(work_->mu);
      work_->stop = true;
    }
    work_->changed.NotifyOne();
    if (IsWorkerThread()) {
      thread_.detach();  // the worker returns once this closure has
    } else {
      thread_.join();
    }
  }

  bool IsWorkerThread() override { return std::this_thread::get_id() == worker_; }

  void Run(Closure* closure) override {
    Run([closure] { closure->Run(); });
  }
  void Run(Task closure) override {
    {
      base::MutexLock lock(work_->mu);
      work_->ready.push_back(std::move(closure));
    }
    work_->changed.NotifyOne();
  }

  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return RunAfter(when, [closure] { closure->Run(); });
  }
  TaskHandle RunAfter(Duration when, Task closure) override {
    const Clock::time_point due = DueIn(when);
    TaskHandle handle;
    bool earliest;
    {
      base::MutexLock lock(work_->mu);
      const intptr_t id = work_->next_id++;
      auto [it, added] = work_->timers.emplace(std::pair(due, id), std::move(closure));
      earliest = it == work_->timers.begin();
      handle.keys[0] = id;
      handle.keys[1] = static_cast<intptr_t>(due.time_since_epoch().count());
    }
    // Only a new first timer moves the worker's wake-up.
    if (earliest) work_->changed.NotifyOne();
    return handle;
  }

  bool Cancel(TaskHandle handle) override {
    const Clock::time_point due{Clock::duration(handle.keys[1])};
    Task cancelled;
    {
      base::MutexLock lock(work_->mu);
      auto it = work_->timers.find(std::pair(due, handle.keys[0]));
      if (it == work_->timers.end()) return false;
      cancelled = std::move(it->second);
      work_->timers.erase(it);
    }
    return true;  // `cancelled` is destroyed outside the lock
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
  std::shared_ptr<Work> work_;
  std::thread thread_;
  std::thread::id worker_;
};

}  // namespace

std::unique_ptr<grpc_event_engine::experimental::EventEngine> NewOneThreadEngine() {
  return std::make_unique<OneThreadEngine>();
}

}  // namespace zelqora::transport
