/*
 * Puts the operating system's free reader functions behind the Stats interface, so code that takes
 * a Stats can be given another implementation. Each method passes its arguments on and returns the
 * reader's result or error unchanged. The object holds no data of its own, and SystemStats hands
 * out the same one to every caller.
 */
#include "platform/stats.h"

namespace zelqora::platform {
namespace {

// Forwards to this operating system's readers.
class SystemStatsImpl final : public Stats {
 public:
  base::Result<std::vector<double>> CPUPercent(const base::Context& ctx,
                                               std::chrono::nanoseconds interval) const override {
    // The platform:: qualifier is needed here and below: a bare name would find the member itself,
    // which would call itself without end.
    return platform::CPUPercent(ctx, interval);
  }
  base::Result<std::vector<CPUTimes>> CPUTimesTotal() const override {
    return platform::CPUTimesTotal();
  }
  base::Result<VirtualMemory> VirtualMemoryStat() const override {
    return platform::VirtualMemoryStat();
  }
  base::Result<SwapMemory> SwapMemoryStat() const override { return platform::SwapMemoryStat(); }
  base::Result<MemoryStatus> MemoryStat() const override { return platform::MemoryStat(); }
  base::Result<uint64_t> Uptime() const override { return platform::Uptime(); }
  base::Result<std::vector<int32_t>> Pids() const override { return platform::Pids(); }
  base::Result<std::vector<std::unique_ptr<Process>>> Processes() const override {
    return platform::Processes();
  }
  base::Result<std::unique_ptr<Process>> NewProcess(int32_t pid) const override {
    return platform::NewProcess(pid);
  }
  uint64_t SelfRuntimeBytes() const override { return platform::SelfRuntimeBytes(); }
  PartitionList Partitions() const override { return platform::Partitions(); }
  base::Result<DiskUsage> Usage(const std::string& mountpoint) const override {
    return platform::Usage(mountpoint);
  }
  base::Result<std::map<std::string, DiskIOCounters>> DiskIO() const override {
    return platform::DiskIO();
  }
  base::Result<std::vector<NetIOCounters>> NetIO() const override { return platform::NetIO(); }
  base::Result<std::vector<NetInterface>> Interfaces() const override {
    return platform::Interfaces();
  }
};

}  // namespace

const Stats& SystemStats() {
  // Built on the first call, which the language makes safe across threads. Callers get a reference
  // and do not own it.
  static const SystemStatsImpl kStats;
  return kStats;
}

}  // namespace zelqora::platform
