/*
 * Collect reads the processes through the platform statistics into plain snapshots, partially
 * sorts them by the configured key, cuts the list to the configured count and turns each remaining
 * snapshot into three metrics with the same labels and time stamp. The constructor has already
 * corrected the ranking, so top_n is at least 1 here and sort_by is one of two words.
 */
#include "collector/process/process.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/metric_table.h"
#include "collector/stamp.h"

namespace zelqora::collector::process {

namespace {

// A NaN would break the ordering the sort relies on; rank it last.
double Key(double v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v; }

}  // namespace

base::Result<agent::Metrics> Collector::Collect(const base::Context& ctx) {
  auto procs = stats_.Processes();
  if (!procs.ok()) return base::Wrap("process: list processes", procs.error());

  std::vector<ProcSnapshot> snaps;
  snaps.reserve(procs->size());
  for (const auto& p : *procs) {
    // Checked before each process: a cancellation discards the snapshots gathered so far and
    // returns the context's error, not a partial list.
    if (ctx.Done()) return ctx.Err();
    auto name = p->Name();
    if (!name.ok()) continue;
    ProcSnapshot s;
    s.pid = p->Pid();
    s.name = std::move(*name);
    // A failed query gives 0, the value the platform reports with its error.
    auto cpu = p->CPUPercent();
    s.cpu_pct = cpu.ok() ? *cpu : 0;
    auto mem = p->MemoryPercent();
    s.mem_pct = mem.ok() ? *mem : 0;
    auto info = p->MemoryInfoStat();
    s.mem_rss_bytes = info.ok() ? info->rss : 0;
    snaps.push_back(std::move(s));
  }

  // Only the first topN need to be in order.
  auto keep = std::min(snaps.size(), static_cast<size_t>(ranking_.top_n));
  // With 4 snapshots and top_n 3, keep is 3; with top_n 10 it is 4, so begin() + keep stays within
  // the vector.
  if (ranking_.sort_by == "memory") {
    std::partial_sort(snaps.begin(), snaps.begin() + keep, snaps.end(),
                      [](const ProcSnapshot& a, const ProcSnapshot& b) {
                        return a.mem_rss_bytes > b.mem_rss_bytes;
                      });
  } else {
    std::partial_sort(snaps.begin(), snaps.begin() + keep, snaps.end(),
                      [](const ProcSnapshot& a, const ProcSnapshot& b) {
                        return Key(a.cpu_pct) > Key(b.cpu_pct);
                      });
  }
  snaps.resize(keep);

  const agent::Timestamp now = Stamp(clock_);
  agent::Metrics out;
  out.reserve(keep * 3);
  for (auto& s : snaps) {
    agent::Labels labels{{"pid", std::to_string(s.pid)}, {"name", std::move(s.name)}};
    // Labels are copied twice and moved last, so the moving push must stay the final one.
    out.push_back({agent::metric::kProcessCPUPct, s.cpu_pct, labels, now});
    out.push_back({agent::metric::kProcessMemPct, static_cast<double>(s.mem_pct), labels, now});
    out.push_back({agent::metric::kProcessMemRSSBytes, static_cast<double>(s.mem_rss_bytes),
                   std::move(labels), now});
  }
  return out;
}

std::shared_ptr<Collector> New(int64_t top_n, std::string_view sort_by) {
  return std::make_shared<Collector>(top_n, sort_by);
}

}  // namespace zelqora::collector::process
