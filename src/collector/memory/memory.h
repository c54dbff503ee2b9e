/*
 * Declares a collector that keeps no readings between calls and takes its stats source and clock
 * from outside, so that tests can supply fakes.
 */
#pragma once
// Physical memory and swap (paging file).

#include "agent/collector.h"
#include "base/clock.h"
#include "platform/stats.h"

namespace zelqora::collector::memory {

class Collector : public agent::Collector {
 public:
  explicit Collector(const platform::Stats& stats = platform::SystemStats(),
                     const base::Clock& clock = base::SystemClock())
      : stats_(stats), clock_(clock) {}

  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "memory"; }

 private:
  // Both are references: the objects passed in must outlive the collector.
  const platform::Stats& stats_;
  const base::Clock& clock_;
};

}  // namespace zelqora::collector::memory
