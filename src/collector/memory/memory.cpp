#include "collector/memory/memory.h"

namespace zelqora::collector::memory {

std::function<base::Result<platform::VirtualMemory>()> virtual_memory_fn =
    platform::VirtualMemoryStat;
std::function<base::Result<platform::SwapMemory>()> swap_memory_fn = platform::SwapMemoryStat;

base::Result<agent::Metrics> Collector::Collect(const base::Context&) {
  agent::Timestamp now = agent::Now();
  auto vm = virtual_memory_fn();
  if (!vm.ok()) return vm.error();
  auto sw = swap_memory_fn();
  if (!sw.ok()) return sw.error();
  auto m = [&](const char* name, double v) { return agent::Metric{name, v, std::nullopt, now}; };
  return agent::Metrics{
      m("mem_total_bytes", static_cast<double>(vm->total)),
      m("mem_used_bytes", static_cast<double>(vm->used)),
      m("mem_avail_bytes", static_cast<double>(vm->available)),
      m("mem_usage_pct", vm->used_percent),
      m("swap_used_bytes", static_cast<double>(sw->used)),
      m("swap_total_bytes", static_cast<double>(sw->total)),
      m("swap_usage_pct", sw->used_percent),
  };
}

}  // namespace zelqora::collector::memory
