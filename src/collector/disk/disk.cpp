#include "collector/disk/disk.h"

#include <chrono>

#include "collector/rates.h"

namespace zelqora::collector::disk {

std::function<agent::Timestamp()> nowFn = agent::Now;
std::function<platform::PartitionList()> partitionsFn = platform::Partitions;
std::function<base::Result<platform::DiskUsage>(const std::string&)> usageFn = platform::Usage;
std::function<base::Result<std::map<std::string, platform::DiskIOCounters>>()> ioCountersFn =
    platform::DiskIO;

const std::set<std::string, std::less<>> pseudoFSTypes = {
    "sysfs",   "proc",      "devtmpfs", "devpts",  "tmpfs",   "cgroup",
    "cgroup2", "pstore",    "bpf",      "tracefs", "debugfs", "securityfs",
    "fusectl", "hugetlbfs", "mqueue",   "autofs",  "overlay", "squashfs"};

bool skipMount(std::string_view fstype, std::string_view mount) {
  if (pseudoFSTypes.contains(fstype)) return true;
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
  const agent::Timestamp now = nowFn();
  platform::PartitionList parts = partitionsFn();
  if (parts.err) return parts.err;

  agent::Metrics out;
  for (const auto& p : parts.partitions) {
    if (skipMount(p.Fstype, p.Mountpoint)) continue;
    auto u = usageFn(p.Mountpoint);
    if (!u.ok()) continue;
    agent::Labels labels{{"mount", p.Mountpoint}, {"device", p.Device}};
    out.push_back({"disk_total_bytes", static_cast<double>(u->Total), labels, now});
    out.push_back({"disk_used_bytes", static_cast<double>(u->Used), labels, now});
    out.push_back({"disk_usage_pct", u->UsedPercent, std::move(labels), now});
  }

  auto io = ioCountersFn();
  if (!io.ok()) return out;

  std::lock_guard<std::mutex> lock(mu);
  std::map<std::string, diskSample> current;
  for (const auto& [dev, stat] : *io) {
    if (auto it = prev.find(dev); it != prev.end()) {
      double elapsed = Seconds(now.time - it->second.timestamp.time);
      if (elapsed > 0) {
        const platform::DiskIOCounters& old = it->second.stat;
        AppendRates(out, {{"disk_read_bps", stat.ReadBytes, old.ReadBytes},
                        {"disk_write_bps", stat.WriteBytes, old.WriteBytes},
                        {"disk_iops_read", stat.ReadCount, old.ReadCount},
                        {"disk_iops_write", stat.WriteCount, old.WriteCount}}, elapsed, agent::Labels{{"device", dev}}, now);
      }
    }
    current[dev] = diskSample{stat, now};
  }
  prev = std::move(current);
  return out;
}

std::shared_ptr<Collector> New() { return std::make_shared<Collector>(); }

}  // namespace zelqora::collector::disk
