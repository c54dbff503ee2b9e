#include "collector/cpu/cpu.h"

#include "agent/metric_names.h"
#include "collector/stamp.h"

namespace zelqora::collector::cpu {

base::Result<agent::Metrics> Collector::Collect(const base::Context& ctx) {
  agent::Timestamp now = Stamp(clock_);
  auto usage = stats_.CPUPercent(ctx, window_);
  if (!usage.ok()) return usage.error();
  agent::Metrics out;
  out.push_back(
      {agent::metric::kCPUUsagePct, usage->empty() ? 0.0 : usage->front(), std::nullopt, now});
  auto times = stats_.CPUTimesTotal();
  if (!times.ok() || times->empty()) return out;
  const platform::CPUTimes& t = times->front();
  double total = t.Total();
  out.push_back({agent::metric::kCPUIowaitPct, total > 0 ? t.iowait / total * 100.0 : 0.0,
                 std::nullopt, now});
  return out;
}

}  // namespace zelqora::collector::cpu
