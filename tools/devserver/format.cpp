/*
 * Turns one received metrics batch into a single console line: who sent it, its UTC time, load
 * figures and item counts, plus a note when it is old.
 */
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/duration.h"
#include "tools/devserver/server.h"

namespace zelqora::devserver {

std::string FormatBatchLine(const pb::MetricsBatch& b, std::chrono::system_clock::time_point now,
                            std::chrono::milliseconds old_after) {
  auto stamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(b.timestamp_ms()));
  auto ms = b.timestamp_ms() % 1000;
  // The remainder keeps the sign of the timestamp, so -1 gives -1 here and becomes 999, which fits
  // the three-digit field.
  if (ms < 0) ms += 1000;
  std::string id = b.batch_id().empty() ? "" : " id=" + b.batch_id();
  std::string line = fmt::format(
      "batch agent={} vm={}{} time={:%Y-%m-%dT%H:%M:%S}.{:03d}Z cpu={:.1f}% mem={:.1f}% disks={} "
      "ifaces={} gpus={} procs={}",
      b.agent_id().empty() ? "-" : b.agent_id(), b.vm_id().empty() ? "-" : b.vm_id(), id,
      fmt::gmtime(std::chrono::system_clock::to_time_t(stamp)), ms, b.system().cpu_usage_pct(),
      b.system().mem_usage_pct(), b.disks_size(), b.networks_size(), b.gpus_size(),
      b.top_processes_size());
  auto age = now - stamp;
  // Strictly greater: at a limit of 30 s, a batch aged exactly 30 s gets no note.
  if (age > old_after) {
    line +=
        fmt::format(" replayed ({} old)",
                    base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(age)));
  }
  return line;
}

}  // namespace zelqora::devserver
