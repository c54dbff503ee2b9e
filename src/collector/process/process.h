#pragma once
// The process collector: a snapshot of every process, ranked by CPU or by resident memory, and
// three metrics for each of the first N.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/collector.h"
#include "platform/stats.h"

namespace zelqora::collector::process {

// The platform's process listing, replaceable by tests; Collect always calls through it.
extern std::function<base::Result<std::vector<std::unique_ptr<platform::Process>>>()> processesFn;

struct procSnapshot {
  int32_t pid = 0;
  std::string name;
  double cpuPct = 0;
  float memPct = 0;
  uint64_t memRSSBytes = 0;
};

class Collector : public agent::Collector {
 public:
  Collector(int topN, std::string sortBy) : topN(topN), sortBy(std::move(sortBy)) {}
  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "process"; }

  int TopN() const { return topN; }
  const std::string& SortBy() const { return sortBy; }

 private:
  const int topN;
  const std::string sortBy;
};

// topN below 1 becomes 10; a sortBy other than exactly "cpu" or "memory" becomes "cpu".
std::shared_ptr<Collector> New(int topN, const std::string& sortBy);

}  // namespace zelqora::collector::process
