#pragma once
// CPU usage over a 1-second window and the I/O-wait share of all CPU time since boot. The window
// shrinks to fit the collection deadline: at intervals under about 2.7 s (deadline = half the
// interval) a whole second would not fit, and the figure would be missing from every batch.

#include <chrono>
#include <optional>

#include "agent/collector.h"
#include "base/clock.h"
#include "platform/stats.h"

namespace zelqora::collector::cpu {

// The window to measure over: `window`, or three quarters of the time left before `deadline`
// when that is shorter (zero once the deadline has passed).
std::chrono::nanoseconds FitWindow(std::chrono::nanoseconds window,
                                   std::optional<base::MonoTime> deadline, base::MonoTime now);

class Collector : public agent::Collector {
 public:
  // `window` is how long usage is measured over, at most.
  explicit Collector(const platform::Stats& stats = platform::SystemStats(),
                     const base::Clock& clock = base::SystemClock(),
                     std::chrono::nanoseconds window = std::chrono::seconds(1))
      : stats_(stats), clock_(clock), window_(window) {}

  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "cpu"; }
  Pace Pacing() const override { return Pace::kWindow; }

 private:
  const platform::Stats& stats_;
  const base::Clock& clock_;
  const std::chrono::nanoseconds window_;
};

}  // namespace zelqora::collector::cpu
