/*
 * Measures CPU usage over a window cut to fit the deadline, then adds the I/O-wait share from the
 * cumulative times. A failed usage query ends the collection with its error, while failed or empty
 * times cost only the second figure. Both figures carry one stamp, taken before the window opens.
 */
#include "collector/cpu/cpu.h"

#include <algorithm>

#include "agent/metric_table.h"
#include "collector/stamp.h"

namespace zelqora::collector::cpu {

std::chrono::nanoseconds FitWindow(std::chrono::nanoseconds window,
                                   std::optional<base::MonoTime> deadline, base::MonoTime now) {
  if (!deadline) return window;
  // A quarter of the time left stays for the reads around the window and the hand-back.
  auto room = (*deadline - now) * 3 / 4;
  if (room <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  // With 2 s left the room is 1.5 s and a 1 s window stands; with 400 ms left it shrinks to 300
  // ms.
  return std::min(window, std::chrono::duration_cast<std::chrono::nanoseconds>(room));
}

base::Result<agent::Metrics> Collector::Collect(const base::Context& ctx) {
  agent::Timestamp now = Stamp(clock_);
  auto usage = stats_.CPUPercent(ctx, FitWindow(window_, ctx.Deadline(), clock_.Monotonic()));
  if (!usage.ok()) return usage.error();
  agent::Metrics out;
  out.push_back(
      {agent::metric::kCPUUsagePct, usage->empty() ? 0.0 : usage->front(), std::nullopt, now});
  auto times = stats_.CPUTimesTotal();
  if (!times.ok() || times->empty()) return out;
  const platform::CPUTimes& t = times->front();
  double total = t.Total();
  out.push_back({agent::metric::kCPUIowaitPct, total > 0 ? t.iowait / total * 100.0 : 0.0,
                 std::nullopt, now});
  return out;
}

}  // namespace zelqora::collector::cpu
