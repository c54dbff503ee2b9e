/*
 * Reports capacity for each mount that passes the filter, then read and write rates for each
 * device that has an earlier sample. A partition error ends the call before the counters are read,
 * and a counter error returns the capacity alone; in both cases the stored samples stay as they
 * were. Otherwise the new readings replace them, under the mutex, and become the baseline of the
 * next call.
 */
#include "collector/disk/disk.h"

#include "agent/metric_table.h"
#include "collector/rates.h"
#include "collector/stamp.h"

namespace zelqora::collector::disk {

const std::set<std::string, std::less<>> kPseudoFSTypes = {
    "sysfs",   "proc",      "devtmpfs", "devpts",  "tmpfs",   "cgroup",
    "cgroup2", "pstore",    "bpf",      "tracefs", "debugfs", "securityfs",
    "fusectl", "hugetlbfs", "mqueue",   "autofs",  "overlay", "squashfs"};

bool SkipMount(std::string_view fstype, std::string_view mount) {
  if (kPseudoFSTypes.contains(fstype)) return true;
  for (std::string_view root : {"/snap", "/sys", "/proc", "/dev", "/run"}) {
    if (mount == root) return true;
    // The character after the root must be a slash, so /run/user is skipped while /runner is kept.
    if (mount.size() > root.size() && mount.substr(0, root.size()) == root &&
        mount[root.size()] == '/') {
      return true;
    }
  }
  return false;
}

base::Result<agent::Metrics> Collector::Collect(const base::Context&) {
  namespace metric = agent::metric;
  const agent::Timestamp now = Stamp(clock_);
  const base::MonoTime taken = clock_.Monotonic();
  platform::PartitionList parts = stats_.Partitions();
  if (parts.err) return parts.err;

  agent::Metrics out;
  for (const auto& p : parts.partitions) {
    if (SkipMount(p.fstype, p.mountpoint)) continue;
    auto u = stats_.Usage(p.mountpoint);
    if (!u.ok()) continue;
    agent::Labels labels{{"mount", p.mountpoint}, {"device", p.device}};
    out.push_back({metric::kDiskTotalBytes, static_cast<double>(u->total), labels, now});
    out.push_back({metric::kDiskUsedBytes, static_cast<double>(u->used), labels, now});
    out.push_back({metric::kDiskUsagePct, u->used_percent, std::move(labels), now});
  }

  auto io = stats_.DiskIO();
  if (!io.ok()) return out;

  base::MutexLock lock(mu_);
  std::map<std::string, DiskSample> current;
  for (const auto& [dev, stat] : *io) {
    if (auto it = prev_.find(dev); it != prev_.end()) {
      double elapsed = base::Seconds(taken - it->second.taken);
      // Two readings at the same instant would divide by zero, so such a device gets no rates this
      // time but is still stored below.
      if (elapsed > 0) {
        const platform::DiskIOCounters& old = it->second.stat;
        AppendRates(out,
                    {{metric::kDiskReadBps, stat.read_bytes, old.read_bytes},
                     {metric::kDiskWriteBps, stat.write_bytes, old.write_bytes},
                     {metric::kDiskIopsRead, stat.read_count, old.read_count},
                     {metric::kDiskIopsWrite, stat.write_count, old.write_count}},
                    elapsed, agent::Labels{{"device", dev}}, now);
      }
    }
    current[dev] = DiskSample{stat, taken};
  }
  // Replacing the whole map forgets devices missing from this reading, so one that comes back
  // starts again without a rate.
  prev_ = std::move(current);
  return out;
}

std::shared_ptr<Collector> New() { return std::make_shared<Collector>(); }

}  // namespace zelqora::collector::disk
