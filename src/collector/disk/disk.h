#pragma once
// The disk collector: capacity of every mounted, device-backed file system and read/write
// throughput of every disk device, the rates measured against the counters kept from the
// previous call.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "agent/collector.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "platform/stats.h"

namespace zelqora::collector::disk {

// File-system types never reported (exact, case-sensitive names).
extern const std::set<std::string, std::less<>> kPseudoFSTypes;

// Whether a partition is left out: a pseudo file-system type, or a mount point at or below
// /snap, /sys, /proc, /dev or /run.
bool SkipMount(std::string_view fstype, std::string_view mount);

struct DiskSample {
  platform::DiskIOCounters stat;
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
  std::string Name() const override { return "disk"; }

 private:
  const platform::Stats& stats_;
  const base::Clock& clock_;
  base::Mutex mu_;
  std::map<std::string, DiskSample> prev_ ABSL_GUARDED_BY(mu_);
};

std::shared_ptr<Collector> New();

}  // namespace zelqora::collector::disk
