#pragma once
// The process collector: a snapshot of every process, ranked by CPU or by resident memory, and
// three metrics for each of the first N.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/collector.h"
#include "base/clock.h"
#include "config/config.h"
#include "platform/stats.h"

namespace zelqora::collector::process {

struct ProcSnapshot {
  int32_t pid = 0;
  std::string name;
  double cpu_pct = 0;
  float mem_pct = 0;
  uint64_t mem_rss_bytes = 0;
};

class Collector : public agent::Collector {
 public:
  // `top_n` and `sort_by` as configured; config::EffectiveProcessRanking corrects them.
  Collector(int64_t top_n, std::string_view sort_by,
            const platform::Stats& stats = platform::SystemStats(),
            const base::Clock& clock = base::SystemClock())
      : ranking_(config::EffectiveProcessRanking(top_n, sort_by)), stats_(stats), clock_(clock) {}

  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "process"; }

  int TopNForTest() const { return ranking_.top_n; }
  const std::string& SortByForTest() const { return ranking_.sort_by; }

 private:
  const config::ProcessRanking ranking_;
  const platform::Stats& stats_;
  const base::Clock& clock_;
};

std::shared_ptr<Collector> New(int64_t top_n, std::string_view sort_by);

}  // namespace zelqora::collector::process
