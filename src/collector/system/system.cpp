/*
 * Builds at most two metrics, uptime before process count, from independent platform queries under
 * one shared time stamp; the call succeeds even when both queries fail and the list is empty.
 */
#include "collector/system/system.h"

#include "agent/metric_table.h"
#include "collector/stamp.h"

namespace zelqora::collector::system {

base::Result<agent::Metrics> Collector::Collect(const base::Context&) {
  agent::Timestamp now = Stamp(clock_);
  agent::Metrics out;
  if (auto up = stats_.Uptime(); up.ok()) {
    out.push_back({agent::metric::kUptimeSecs, static_cast<double>(*up), std::nullopt, now});
  }
  if (auto pids = stats_.Pids(); pids.ok()) {
    out.push_back(
        {agent::metric::kProcCount, static_cast<double>(pids->size()), std::nullopt, now});
  }
  return out;
}

}  // namespace zelqora::collector::system
