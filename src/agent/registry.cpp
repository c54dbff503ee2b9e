#include "agent/registry.h"

#include <condition_variable>
#include <functional>
#include <thread>

#include "base/log.h"

namespace zelqora::agent {

// A thread that runs one task at a time, handed over by Run.
class Registry::Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Run(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      task_ = std::move(task);
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || task_; });
      if (stop_) return;
      auto task = std::move(task_);
      task_ = nullptr;
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> task_;  // guarded by mu_
  bool stop_ = false;           // guarded by mu_
  std::thread thread_;
};

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

Registry::Registry() = default;
Registry::~Registry() = default;

std::unique_ptr<Registry::Worker> Registry::TakeWorker() {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    if (!idle_.empty()) {
      auto w = std::move(idle_.back());
      idle_.pop_back();
      return w;
    }
  }
  return std::make_unique<Worker>();
}

void Registry::ReturnWorker(std::unique_ptr<Worker> w) {
  std::lock_guard<std::mutex> lock(pool_mu_);
  idle_.push_back(std::move(w));
}

void Registry::Register(std::shared_ptr<Collector> collector) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  std::string name = collector->Name();
  if (by_name_.find(name) == by_name_.end()) collectors_.push_back(collector);
  by_name_[name] = std::move(collector);
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<std::string> names;
  for (const auto& c : collectors_) names.push_back(c->Name());
  return names;
}

Metrics Registry::CollectAll(const base::Context& ctx, base::Duration timeout) {
  std::vector<std::shared_ptr<Collector>> list;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    list = collectors_;
  }
  std::mutex result_mu;
  std::condition_variable all_done;
  Metrics result;      // guarded by result_mu
  size_t running = 0;  // guarded by result_mu
  std::vector<std::unique_ptr<Worker>> workers;
  auto finish = [&](Metrics* got) {
    std::lock_guard<std::mutex> lock(result_mu);
    if (got) {
      result.insert(result.end(), std::make_move_iterator(got->begin()),
                    std::make_move_iterator(got->end()));
    }
    if (--running == 0) all_done.notify_all();
  };
  for (const auto& c : list) {
    if (!c->Available()) continue;
    {
      std::lock_guard<std::mutex> lock(result_mu);
      ++running;
    }
    workers.push_back(TakeWorker());
    workers.back()->Run([&, c] {
      auto [cctx, cancel] = base::WithTimeout(ctx, timeout);
      auto got = c->Collect(cctx);
      cancel();
      if (!got.ok()) {
        ZLOG("collector {} error: {}", base::Quote(c->Name()), got.error());
        finish(nullptr);
        return;
      }
      finish(&*got);
    });
  }
  {
    std::unique_lock<std::mutex> lock(result_mu);
    all_done.wait(lock, [&] { return running == 0; });
  }
  for (auto& w : workers) ReturnWorker(std::move(w));
  return result;
}

}  // namespace zelqora::agent
