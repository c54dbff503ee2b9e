#include "collector/system/system.h"

#include "platform/stats.h"

namespace zelqora::collector::system {

std::function<base::Result<uint64_t>()> uptimeFn = platform::Uptime;
std::function<base::Result<std::vector<int32_t>>()> pidsFn = platform::Pids;

base::Result<agent::Metrics> Collector::Collect(const base::Context&) {
  agent::Timestamp now = agent::Now();
  agent::Metrics out;
  if (auto up = uptimeFn(); up.ok()) {
    out.push_back({"uptime_secs", static_cast<double>(*up), std::nullopt, now});
  }
  if (auto pids = pidsFn(); pids.ok()) {
    out.push_back({"proc_count", static_cast<double>(pids->size()), std::nullopt, now});
  }
  return out;
}

}  // namespace zelqora::collector::system
