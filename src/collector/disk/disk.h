#pragma once
// The disk collector: capacity of every mounted, device-backed file system and read/write
// throughput of every disk device, the rates measured against the counters kept from the
// previous call.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "agent/collector.h"
#include "platform/stats.h"

namespace zelqora::collector::disk {

// The clock and the platform queries, replaceable by tests; Collect always calls through them.
extern std::function<agent::Timestamp()> now_fn;
extern std::function<platform::PartitionList()> partitions_fn;
extern std::function<base::Result<platform::DiskUsage>(const std::string& mountpoint)> usage_fn;
extern std::function<base::Result<std::map<std::string, platform::DiskIOCounters>>()>
    io_counters_fn;

// File-system types never reported (exact, case-sensitive names).
extern const std::set<std::string, std::less<>> kPseudoFSTypes;

// Whether a partition is left out: a pseudo file-system type, or a mount point at or below
// /snap, /sys, /proc, /dev or /run.
bool SkipMount(std::string_view fstype, std::string_view mount);

struct DiskSample {
  platform::DiskIOCounters stat;
  agent::Timestamp timestamp;
};

class Collector : public agent::Collector {
 public:
  bool Available() override { return true; }
  base::Result<agent::Metrics> Collect(const base::Context& ctx) override;
  std::string Name() const override { return "disk"; }

 private:
  std::mutex mu_;
  std::map<std::string, DiskSample> prev_;  // guarded by mu
};

std::shared_ptr<Collector> New();

}  // namespace zelqora::collector::disk
