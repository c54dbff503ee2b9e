#pragma once
// Uptime and the number of processes. Failures of either query drop only that figure.

#include <functional>
#include <vector>

#include "agent/collector.h"

namespace zelqora::collector::system {

// The platform queries, replaceable in tests.
extern std::function<base::Result<uint64_t>()> uptime_fn;
extern std::function<base::Result<std::vector<int32_t>>()> pids_fn;

class Collector : public agent::Collector {
 public:
  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "system"; }
};

}  // namespace zelqora::collector::system
