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
extern std::function<base::Result<std::vector<std::unique_ptr<platform::Process>>>()> processes_fn;

struct ProcSnapshot {
  int32_t pid = 0;
  std::string name;
  double cpu_pct = 0;
  float mem_pct = 0;
  uint64_t mem_rss_bytes = 0;
};

class Collector : public agent::Collector {
 public:
  Collector(int top_n, std::string sort_by) : top_n_(top_n), sort_by_(std::move(sort_by)) {}
  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "process"; }

  int TopN() const { return top_n_; }
  const std::string& SortBy() const { return sort_by_; }

 private:
  const int top_n_;
  const std::string sort_by_;
};

// topN below 1 becomes 10; a sortBy other than exactly "cpu" or "memory" becomes "cpu".
std::shared_ptr<Collector> New(int top_n, const std::string& sort_by);

}  // namespace zelqora::collector::process
