#pragma once
// The network collector: per-interface traffic rates against the counters kept from the previous
// call, and the cumulative error totals. The loopback interface is left out.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/collector.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "platform/stats.h"

namespace zelqora::collector::network {

struct NetSample {
  platform::NetIOCounters stat;
  base::MonoTime taken;  // the monotonic clock when the counters were read
};

class Collector : public agent::Collector {
 public:
  // Stamps come from the clock's wall time; rates are measured over its monotonic time.
  explicit Collector(const platform::Stats& stats = platform::SystemStats(),
                     const base::Clock& clock = base::SystemClock())
      : stats_(stats), clock_(clock) {}

  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "network"; }

 private:
  const platform::Stats& stats_;
  const base::Clock& clock_;
  base::Mutex mu_;
  std::map<std::string, NetSample> prev_ ABSL_GUARDED_BY(mu_);
};

std::shared_ptr<Collector> New();

}  // namespace zelqora::collector::network
