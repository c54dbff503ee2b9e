#pragma once
// The collectors of the agent, run concurrently once per cycle.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/collector.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/mutex.h"

namespace zelqora::agent {

class Registry {
 public:
  // Collection deadlines are read on `clock`'s monotonic time.
  explicit Registry(const base::Clock& clock = base::SystemClock());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A second collector of a name already registered gets no place in the list; the first one
  // stays the one that is collected.
  void Register(std::shared_ptr<Collector> collector);

  // Runs every collector that is available now under one deadline `timeout` from now, waits for
  // all of them and merges their lists (each collector's metrics stay together, groups in the
  // order the collectors finished). A collector that fails is logged and its list dropped.
  // Those that may block (Collector::Pace::kMayBlock) run each on a worker thread of its own;
  // the others run on the calling thread meanwhile, one after another in registration order,
  // those that wait out a window after the quick ones. The deadline reaches a collector that
  // runs in turn as an ended context when it starts after the deadline; one that waits on its
  // context for the deadline to end it must be kMayBlock.
  Metrics CollectAll(const base::Context& ctx, base::Duration timeout);

  std::vector<std::string> Names() const;

 private:
  class Worker;
  // Workers are kept between cycles: starting a thread per cycle costs more CPU than some
  // collectors themselves.
  std::unique_ptr<Worker> TakeWorker();
  void ReturnWorker(std::unique_ptr<Worker> w);

  const base::Clock& clock_;

  base::Mutex pool_mu_;
  std::vector<std::unique_ptr<Worker>> idle_ ABSL_GUARDED_BY(pool_mu_);

  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Collector>> by_name_ ABSL_GUARDED_BY(mu_);
};

std::shared_ptr<Registry> NewRegistry(const base::Clock& clock = base::SystemClock());

}  // namespace zelqora::agent
