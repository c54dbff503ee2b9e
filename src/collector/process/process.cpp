#include "collector/process/process.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelqora::collector::process {

std::function<base::Result<std::vector<std::unique_ptr<platform::Process>>>()> processesFn =
    platform::Processes;

namespace {

// A NaN would break the ordering the sort relies on; rank it last.
double Key(double v) { return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v; }

}  // namespace

base::Result<agent::Metrics> Collector::Collect(const base::Context& ctx) {
  auto procs = processesFn();
  if (!procs.ok()) return base::Wrap("process: list processes", procs.error());

  std::vector<procSnapshot> snaps;
  snaps.reserve(procs->size());
  for (const auto& p : *procs) {
    if (ctx.Done()) return ctx.Err();
    auto name = p->Name();
    if (!name.ok()) continue;
    procSnapshot s;
    s.pid = p->Pid();
    s.name = std::move(*name);
    // A failed query gives 0, the value the platform reports with its error.
    auto cpu = p->CPUPercent();
    s.cpuPct = cpu.ok() ? *cpu : 0;
    auto mem = p->MemoryPercent();
    s.memPct = mem.ok() ? *mem : 0;
    auto info = p->MemoryInfoStat();
    s.memRSSBytes = info.ok() ? info->RSS : 0;
    snaps.push_back(std::move(s));
  }

  // Only the first topN need to be in order.
  auto keep = std::min(snaps.size(), static_cast<size_t>(topN));
  if (sortBy == "memory") {
    std::partial_sort(
        snaps.begin(), snaps.begin() + keep, snaps.end(),
        [](const procSnapshot& a, const procSnapshot& b) { return a.memRSSBytes > b.memRSSBytes; });
  } else {
    std::partial_sort(
        snaps.begin(), snaps.begin() + keep, snaps.end(),
        [](const procSnapshot& a, const procSnapshot& b) { return Key(a.cpuPct) > Key(b.cpuPct); });
  }
  snaps.resize(keep);

  const agent::Timestamp now = agent::Now();
  agent::Metrics out;
  out.reserve(keep * 3);
  for (auto& s : snaps) {
    agent::Labels labels{{"pid", std::to_string(s.pid)}, {"name", std::move(s.name)}};
    out.push_back({"process_cpu_pct", s.cpuPct, labels, now});
    out.push_back({"process_mem_pct", static_cast<double>(s.memPct), labels, now});
    out.push_back(
        {"process_mem_rss_bytes", static_cast<double>(s.memRSSBytes), std::move(labels), now});
  }
  return out;
}

std::shared_ptr<Collector> New(int topN, const std::string& sortBy) {
  if (topN < 1) topN = 10;
  return std::make_shared<Collector>(topN, sortBy == "cpu" || sortBy == "memory" ? sortBy : "cpu");
}

}  // namespace zelqora::collector::process
