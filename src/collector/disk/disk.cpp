#include "collector/disk/disk.h"

#include <chrono>

#include "collector/rates.h"

namespace zelqora::collector::disk {

std::function<agent::Timestamp()> now_fn = agent::Now;
std::function<platform::PartitionList()> partitions_fn = platform::Partitions;
std::function<base::Result<platform::DiskUsage>(const std::string&)> usage_fn = platform::Usage;
std::function<base::Result<std::map<std::string, platform::DiskIOCounters>>()> io_counters_fn =
    platform::DiskIO;

const std::set<std::string, std::less<>> kPseudoFSTypes = {
    "sysfs",   "proc",      "devtmpfs", "devpts",  "tmpfs",   "cgroup",
    "cgroup2", "pstore",    "bpf",      "tracefs", "debugfs", "securityfs",
    "fusectl", "hugetlbfs", "mqueue",   "autofs",  "overlay", "squashfs"};

bool SkipMount(std::string_view fstype, std::string_view mount) {
  if (kPseudoFSTypes.contains(fstype)) return true;
  for (std::string_view root : {"/snap", "/sys", "/proc", "/dev", "/run"}) {
    if (mount == root) return true;
    if (mount.size() > root.size() && mount.substr(0, root.size()) == root &&
        mount[root.size()] == '/') {
      return true;
    }
  }
  return false;
}

base::Result<agent::Metrics> Collector::Collect(const base::Context&) {
  const agent::Timestamp now = now_fn();
  platform::PartitionList parts = partitions_fn();
  if (parts.err) return parts.err;

  agent::Metrics out;
  for (const auto& p : parts.partitions) {
    if (SkipMount(p.fstype, p.mountpoint)) continue;
    auto u = usage_fn(p.mountpoint);
    if (!u.ok()) continue;
    agent::Labels labels{{"mount", p.mountpoint}, {"device", p.device}};
    out.push_back({"disk_total_bytes", static_cast<double>(u->total), labels, now});
    out.push_back({"disk_used_bytes", static_cast<double>(u->used), labels, now});
    out.push_back({"disk_usage_pct", u->used_percent, std::move(labels), now});
  }

  auto io = io_counters_fn();
  if (!io.ok()) return out;

  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, DiskSample> current;
  for (const auto& [dev, stat] : *io) {
    if (auto it = prev_.find(dev); it != prev_.end()) {
      double elapsed = Seconds(now.time - it->second.timestamp.time);
      if (elapsed > 0) {
        const platform::DiskIOCounters& old = it->second.stat;
        AppendRates(out,
                    {{"disk_read_bps", stat.read_bytes, old.read_bytes},
                     {"disk_write_bps", stat.write_bytes, old.write_bytes},
                     {"disk_iops_read", stat.read_count, old.read_count},
                     {"disk_iops_write", stat.write_count, old.write_count}},
                    elapsed, agent::Labels{{"device", dev}}, now);
      }
    }
    current[dev] = DiskSample{stat, now};
  }
  prev_ = std::move(current);
  return out;
}

std::shared_ptr<Collector> New() { return std::make_shared<Collector>(); }

}  // namespace zelqora::collector::disk
