/*
 * Reports physical memory and swap from a single platform reading, so both halves describe the
 * same moment. The stamp is taken before the reading and shared by all the metrics. A failed
 * reading returns its error and no partial batch.
 */
#include "collector/memory/memory.h"

#include "agent/metric_table.h"
#include "collector/stamp.h"

namespace zelqora::collector::memory {

base::Result<agent::Metrics> Collector::Collect(const base::Context&) {
  namespace metric = agent::metric;
  agent::Timestamp now = Stamp(clock_);
  auto status = stats_.MemoryStat();
  if (!status.ok()) return status.error();
  const platform::VirtualMemory& vm = status->virtual_memory;
  const platform::SwapMemory& sw = status->swap;
  // The labels stay empty because these figures describe the whole machine.
  auto m = [&](const char* name, double v) { return agent::Metric{name, v, std::nullopt, now}; };
  return agent::Metrics{
      m(metric::kMemTotalBytes, static_cast<double>(vm.total)),
      m(metric::kMemUsedBytes, static_cast<double>(vm.used)),
      m(metric::kMemAvailBytes, static_cast<double>(vm.available)),
      m(metric::kMemUsagePct, vm.used_percent),
      m(metric::kSwapUsedBytes, static_cast<double>(sw.used)),
      m(metric::kSwapTotalBytes, static_cast<double>(sw.total)),
      m(metric::kSwapUsagePct, sw.used_percent),
  };
}

}  // namespace zelqora::collector::memory
