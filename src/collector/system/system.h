#pragma once
// Uptime and the number of processes. Failures of either query drop only that figure.

#include "agent/collector.h"
#include "base/clock.h"
#include "platform/stats.h"

namespace zelqora::collector::system {

class Collector : public agent::Collector {
 public:
  explicit Collector(const platform::Stats& stats = platform::SystemStats(),
                     const base::Clock& clock = base::SystemClock())
      : stats_(stats), clock_(clock) {}

  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "system"; }

 private:
  const platform::Stats& stats_;
  const base::Clock& clock_;
};

}  // namespace zelqora::collector::system
