#pragma once
// Physical memory and swap (paging file).

#include <functional>

#include "agent/collector.h"
#include "platform/stats.h"

namespace zelqora::collector::memory {

// Replaceable platform queries; Collect always calls through them.
extern std::function<base::Result<platform::VirtualMemory>()> virtual_memory_fn;
extern std::function<base::Result<platform::SwapMemory>()> swap_memory_fn;

class Collector : public agent::Collector {
 public:
  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "memory"; }
};

}  // namespace zelqora::collector::memory
