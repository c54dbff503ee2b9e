#include "collector/system/system.h"

#include "platform/stats.h"

namespace zelqora::collector::system {

std::function<base::Result<uint64_t>()> uptime_fn = platform::Uptime;
std::function<base::Result<std::vector<int32_t>>()> pids_fn = platform::Pids;

base::Result<agent::Metrics> Collector::Collect(const base::Context&) {
  agent::Timestamp now = agent::Now();
  agent::Metrics out;
  if (auto up = uptime_fn(); up.ok()) {
    out.push_back({"uptime_secs", static_cast<double>(*up), std::nullopt, now});
  }
  if (auto pids = pids_fn(); pids.ok()) {
    out.push_back({"proc_count", static_cast<double>(pids->size()), std::nullopt, now});
  }
  return out;
}

}  // namespace zelqora::collector::system
