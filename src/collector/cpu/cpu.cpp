#include "collector/cpu/cpu.h"

#include "platform/stats.h"

namespace zelqora::collector::cpu {

std::function<base::Result<std::vector<double>>(const base::Context&, std::chrono::nanoseconds)>
    cpu_percent_fn = platform::CPUPercent;
std::function<base::Result<std::vector<platform::CPUTimes>>()> cpu_times_fn =
    platform::CPUTimesTotal;

base::Result<agent::Metrics> Collector::Collect(const base::Context& ctx) {
  agent::Timestamp now = agent::Now();
  auto usage = cpu_percent_fn(ctx, std::chrono::seconds(1));
  if (!usage.ok()) return usage.error();
  agent::Metrics out;
  out.push_back({"cpu_usage_pct", usage->empty() ? 0.0 : usage->front(), std::nullopt, now});
  auto times = cpu_times_fn();
  if (!times.ok() || times->empty()) return out;
  const platform::CPUTimes& t = times->front();
  double total = t.Total();
  out.push_back({"cpu_iowait_pct", total > 0 ? t.iowait / total * 100.0 : 0.0, std::nullopt, now});
  return out;
}

}  // namespace zelqora::collector::cpu
