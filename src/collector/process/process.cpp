#include "collector/process/process.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelqora::collector::process {

std::function<base::Result<std::vector<std::unique_ptr<platform::Process>>>()> processes_fn =
    platform::Processes;

namespace {

// A NaN would break the ordering the sort relies on; rank it last.
double Key(double v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v; }

}  // namespace

base::Result<agent::Metrics> Collector::Collect(const base::Context& ctx) {
  auto procs = processes_fn();
  if (!procs.ok()) return base::Wrap("process: list processes", procs.error());

  std::vector<ProcSnapshot> snaps;
  snaps.reserve(procs->size());
  for (const auto& p : *procs) {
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
  auto keep = std::min(snaps.size(), static_cast<size_t>(top_n_));
  if (sort_by_ == "memory") {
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

  const agent::Timestamp now = agent::Now();
  agent::Metrics out;
  out.reserve(keep * 3);
  for (auto& s : snaps) {
    agent::Labels labels{{"pid", std::to_string(s.pid)}, {"name", std::move(s.name)}};
    out.push_back({"process_cpu_pct", s.cpu_pct, labels, now});
    out.push_back({"process_mem_pct", static_cast<double>(s.mem_pct), labels, now});
    out.push_back(
        {"process_mem_rss_bytes", static_cast<double>(s.mem_rss_bytes), std::move(labels), now});
  }
  return out;
}

std::shared_ptr<Collector> New(int top_n, const std::string& sort_by) {
  if (top_n < 1) top_n = 10;
  return std::make_shared<Collector>(top_n,
                                     sort_by == "cpu" || sort_by == "memory" ? sort_by : "cpu");
}

}  // namespace zelqora::collector::process
