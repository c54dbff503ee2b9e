#pragma once
// CPU usage over a 1-second window and the I/O-wait share of all CPU time since boot.

#include <functional>

#include "agent/collector.h"
#include "platform/stats.h"

namespace zelqora::collector::cpu {

// The platform queries, replaceable in tests.
extern std::function<base::Result<std::vector<double>>(const base::Context&,
                                                       std::chrono::nanoseconds)>
    cpu_percent_fn;
extern std::function<base::Result<std::vector<platform::CPUTimes>>()> cpu_times_fn;

class Collector : public agent::Collector {
 public:
  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "cpu"; }
};

}  // namespace zelqora::collector::cpu
