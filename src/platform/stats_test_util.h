#pragma once

// Machine figures for tests: every query answers with the field of the same name, which the
// test sets and may change between calls. Driven from one thread.
//
//   platform::FakeStats stats;
//   stats.virtual_memory = platform::VirtualMemory{1000, 600, 400, 40};
//   stats.swap_memory = base::Error::New("swap query failed");
//   memory::Collector c(stats);

#include <functional>
#include <string>
#include <utility>

#include "platform/stats.h"

namespace zelqora::platform {

// A process for FakeStats::processes: answers from its fields, each query failing on request.
struct FakeProcessSpec {
  int32_t pid;
  std::string name;  // empty: Name() fails
  double cpu = 0;
  float mem = 0;
  uint64_t rss = 0;
  bool cpu_fails = false, mem_fails = false, info_fails = false;
  std::function<void()> on_name = {};  // runs when the name is asked
};

class FakeProcess : public Process {
 public:
  explicit FakeProcess(FakeProcessSpec s) : s_(std::move(s)) {}
  int32_t Pid() const override { return s_.pid; }
  base::Result<std::string> Name() override {
    if (s_.on_name) s_.on_name();
    if (s_.name.empty()) return base::Error::New("gone");
    return s_.name;
  }
  base::Result<double> CPUPercent() override {
    if (s_.cpu_fails) return base::Error::New("cpu");
    return s_.cpu;
  }
  base::Result<float> MemoryPercent() override {
    if (s_.mem_fails) return base::Error::New("mem");
    return s_.mem;
  }
  base::Result<MemoryInfo> MemoryInfoStat() override {
    if (s_.info_fails) return base::Error::New("info");
    return MemoryInfo{s_.rss};
  }

 private:
  FakeProcessSpec s_;
};

struct FakeStats final : public Stats {
  base::Result<std::vector<double>> cpu_percent = std::vector<double>{};
  base::Result<std::vector<CPUTimes>> cpu_times = std::vector<CPUTimes>{};
  base::Result<VirtualMemory> virtual_memory = VirtualMemory{};
  base::Result<SwapMemory> swap_memory = SwapMemory{};
  base::Result<uint64_t> uptime = uint64_t{0};
  base::Result<std::vector<int32_t>> pids = std::vector<int32_t>{};
  // Builds the handles afresh on each call; unset means no processes.
  std::function<base::Result<std::vector<std::unique_ptr<Process>>>()> processes;
  uint64_t self_runtime_bytes = 0;
  PartitionList partitions;
  // By mount point; a mount point not listed fails as a vanished folder would.
  std::map<std::string, DiskUsage> usage;
  base::Result<std::map<std::string, DiskIOCounters>> disk_io =
      std::map<std::string, DiskIOCounters>{};
  base::Result<std::vector<NetIOCounters>> net_io = std::vector<NetIOCounters>{};
  base::Result<std::vector<NetInterface>> interfaces = std::vector<NetInterface>{};

  // What was asked.
  mutable std::vector<std::chrono::nanoseconds> cpu_windows;  // CPUPercent's intervals
  mutable int usage_calls = 0;

  base::Result<std::vector<double>> CPUPercent(const base::Context& ctx,
                                               std::chrono::nanoseconds interval) const override {
    cpu_windows.push_back(interval);
    if (ctx.Done()) return ctx.Err();
    return cpu_percent;
  }
  base::Result<std::vector<CPUTimes>> CPUTimesTotal() const override { return cpu_times; }
  base::Result<VirtualMemory> VirtualMemoryStat() const override { return virtual_memory; }
  base::Result<SwapMemory> SwapMemoryStat() const override { return swap_memory; }
  base::Result<uint64_t> Uptime() const override { return uptime; }
  base::Result<std::vector<int32_t>> Pids() const override { return pids; }
  base::Result<std::vector<std::unique_ptr<Process>>> Processes() const override {
    if (!processes) return std::vector<std::unique_ptr<Process>>{};
    return processes();
  }
  base::Result<std::unique_ptr<Process>> NewProcess(int32_t pid) const override {
    auto all = Processes();
    if (!all.ok()) return all.error();
    for (auto& p : *all) {
      if (p->Pid() == pid) return std::move(p);
    }
    return base::Error::New("process not found");
  }
  uint64_t SelfRuntimeBytes() const override { return self_runtime_bytes; }
  PartitionList Partitions() const override { return partitions; }
  base::Result<DiskUsage> Usage(const std::string& mountpoint) const override {
    ++usage_calls;
    auto it = usage.find(mountpoint);
    if (it == usage.end()) return base::Error::New("statvfs: no such file or directory");
    return it->second;
  }
  base::Result<std::map<std::string, DiskIOCounters>> DiskIO() const override { return disk_io; }
  base::Result<std::vector<NetIOCounters>> NetIO() const override { return net_io; }
  base::Result<std::vector<NetInterface>> Interfaces() const override { return interfaces; }
};

}  // namespace zelqora::platform
