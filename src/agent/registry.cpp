#include "agent/registry.h"

#include <functional>
#include <thread>

#include "base/log.h"

namespace zelqora::agent {

// A thread that runs one task at a time, handed over by Run.
class Registry::Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  // The join waits for a task already running. A task handed over but not yet started is dropped,
  // because Loop looks at stop_ first.
  ~Worker() {
    {
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.NotifyOne();
    thread_.join();
  }
  // There is a single task slot, so a second call before the thread takes the first task would
  // replace it. A worker still finishing its previous task picks up the new one when it next
  // checks the slot.
  void Run(std::function<void()> task) {
    {
      base::MutexLock lock(mu_);
      task_ = std::move(task);
    }
    cv_.NotifyOne();
  }

 private:
  void Loop() {
    base::MutexLock lock(mu_);
    for (;;) {
      cv_.Wait(lock, [&] {
        mu_.AssertHeld();
        return stop_ || task_;
      });
      if (stop_) return;
      auto task = std::move(task_);
      task_ = nullptr;
      // Released while the task runs, so Run and the destructor can take the lock meanwhile.
      lock.Unlock();
      task();
      lock.Lock();
    }
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::function<void()> task_ ABSL_GUARDED_BY(mu_);
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  // Declared last so that the mutex, condition variable and flags exist before the thread starts
  // using them in Loop.
  std::thread thread_;
};

std::shared_ptr<Registry> NewRegistry(const base::Clock& clock) {
  return std::make_shared<Registry>(clock);
}

Registry::Registry(const base::Clock& clock) : clock_(clock) {}
Registry::~Registry() = default;

std::unique_ptr<Registry::Worker> Registry::TakeWorker() {
  {
    base::MutexLock lock(pool_mu_);
    if (!idle_.empty()) {
      auto w = std::move(idle_.back());
      idle_.pop_back();
      return w;
    }
  }
  // The new thread is started outside the pool lock.
  return std::make_unique<Worker>();
}

void Registry::ReturnWorker(std::unique_ptr<Worker> w) {
  base::MutexLock lock(pool_mu_);
  idle_.push_back(std::move(w));
}

void Registry::Register(std::shared_ptr<Collector> collector) {
  base::MutexLock lock(mu_);
  std::string name = collector->Name();
  // The lookup must precede the assignment below, which creates the entry; the pointer is copied
  // here because that line moves it.
  if (by_name_.find(name) == by_name_.end()) collectors_.push_back(collector);
  by_name_[name] = std::move(collector);
}

std::vector<std::string> Registry::Names() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> names;
  for (const auto& c : collectors_) names.push_back(c->Name());
  return names;
}

namespace {

// What the collectors of one cycle hand back, and how many are still running.
struct Gathered {
  base::Mutex mu;
  base::CondVar all_done;
  Metrics result ABSL_GUARDED_BY(mu);
  size_t running ABSL_GUARDED_BY(mu) = 0;
};

}  // namespace

Metrics Registry::CollectAll(const base::Context& ctx, base::Duration timeout) {
  std::vector<std::shared_ptr<Collector>> list;
  {
    base::MutexLock lock(mu_);
    list = collectors_;
  }
  std::erase_if(list, [](const std::shared_ptr<Collector>& c) { return !c->Available(); });
  if (list.empty()) return {};
  // One deadline for the whole cycle (every collector starts within microseconds of the
  // others), fired by this thread, which runs or waits until then anyway: no timer thread wakes
  // for it.
  const base::MonoTime deadline = base::AddSaturated(clock_.Monotonic(), timeout);
  base::OwnDeadline cycle = base::WithOwnDeadline(ctx, deadline);
  const base::Context& cctx = cycle.ctx;
  bool expired = false;
  auto expire = [&] {
    if (expired) return;
    expired = true;
    cycle.expire();
  };
  Gathered g;
  {
    base::MutexLock lock(g.mu);
    g.running = list.size();
  }
  auto collect = [&](const std::shared_ptr<Collector>& c) {
    auto got = c->Collect(cctx);
    if (!got.ok()) ZLOG("collector {} error: {}", base::Quote(c->Name()), got.error());
    base::MutexLock lock(g.mu);
    if (got.ok()) {
      g.result.insert(g.result.end(), std::make_move_iterator(got->begin()),
                      std::make_move_iterator(got->end()));
    }
    if (--g.running == 0) g.all_done.NotifyAll();
  };
  // Collectors that may block start first, each on a worker of its own; the others run here
  // meanwhile, one after another, those that wait out a window last. Waking a thread costs
  // more than most collectors' whole work.
  std::vector<std::unique_ptr<Worker>> workers;
  for (const auto& c : list) {
    if (c->Pacing() != Collector::Pace::kMayBlock) continue;
    workers.push_back(TakeWorker());
    workers.back()->Run([&collect, c] { collect(c); });
  }
  for (const auto pace : {Collector::Pace::kQuick, Collector::Pace::kWindow}) {
    for (const auto& c : list) {
      if (c->Pacing() != pace) continue;
      // One that ran past the deadline leaves the next an ended context, as a task of its own
      // would have seen it by then.
      if (clock_.Monotonic() >= deadline) expire();
      collect(c);
    }
  }
  Metrics result;
  {
    base::MutexLock lock(g.mu);
    auto all_done = [&] {
      g.mu.AssertHeld();
      return g.running == 0;
    };
    if (!g.all_done.WaitUntil(lock, deadline, all_done)) {
      lock.Unlock();
      expire();
      lock.Lock();
      // However long it takes: a collector that ignores its context holds up the cycle.
      g.all_done.Wait(lock, all_done);
    }
    result = std::move(g.result);
  }
  cycle.cancel();
  for (auto& w : workers) ReturnWorker(std::move(w));
  return result;
}

}  // namespace zelqora::agent
