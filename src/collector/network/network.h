#pragma once
// The network collector: per-interface traffic rates against the counters kept from the previous
// call, and the cumulative error totals. The loopback interface is left out.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/collector.h"
#include "platform/stats.h"

namespace zelqora::collector::network {

// The clock and the platform queries, replaceable by tests; Collect always calls through them.
extern std::function<agent::Timestamp()> now_fn;
extern std::function<base::Result<std::vector<platform::NetIOCounters>>()> io_counters_fn;
extern std::function<base::Result<std::vector<platform::NetInterface>>()> interfaces_fn;

struct NetSample {
  platform::NetIOCounters stat;
  agent::Timestamp timestamp;
};

class Collector : public agent::Collector {
 public:
  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "network"; }

 private:
  std::mutex mu_;
  std::map<std::string, NetSample> prev_;  // guarded by mu
};

std::shared_ptr<Collector> New();

}  // namespace zelqora::collector::network
