#include "agent/registry.h"

#include <thread>

#include "base/log.h"

namespace zelqora::agent {

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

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
  Metrics result;  // guarded by result_mu
  std::vector<std::thread> tasks;
  for (const auto& c : list) {
    if (!c->Available()) continue;
    tasks.emplace_back([&, c] {
      auto [cctx, cancel] = base::WithTimeout(ctx, timeout);
      auto got = c->Collect(cctx);
      cancel();
      if (!got.ok()) {
        ZLOG("collector {} error: {}", base::Quote(c->Name()), got.error());
        return;
      }
      std::lock_guard<std::mutex> lock(result_mu);
      result.insert(result.end(), std::make_move_iterator(got->begin()),
                    std::make_move_iterator(got->end()));
    });
  }
  for (auto& t : tasks) t.join();
  return result;
}

}  // namespace zelqora::agent
