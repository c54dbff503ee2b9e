#include "collector/memory/memory.h"

namespace zelqora::collector::memory {

std::function<base::Result<platform::VirtualMemory>()> virtualMemoryFn = platform::VirtualMemoryStat;
std::function<base::Result<platform::SwapMemory>()> swapMemoryFn = platform::SwapMemoryStat;

base::Result<agent::Metrics> Collector::Collect(const base::Context&) {
  agent::Timestamp now = agent::Now();
  auto vm = virtualMemoryFn();
  if (!vm.ok()) return vm.error();
  auto sw = swapMemoryFn();
  if (!sw.ok()) return sw.error();
  auto m = [&](const char* name, double v) { return agent::Metric{name, v, std::nullopt, now}; };
  return agent::Metrics{
      m("mem_total_bytes", static_cast<double>(vm->Total)),
      m("mem_used_bytes", static_cast<double>(vm->Used)),
      m("mem_avail_bytes", static_cast<double>(vm->Available)),
      m("mem_usage_pct", vm->UsedPercent),
      m("swap_used_bytes", static_cast<double>(sw->Used)),
      m("swap_total_bytes", static_cast<double>(sw->Total)),
      m("swap_usage_pct", sw->UsedPercent),
  };
}

}  // namespace zelqora::collector::memory
