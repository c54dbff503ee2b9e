#pragma once
// The machine's statistics, as the collectors and the batch builder need them. One
// implementation per operating system (linux/, windows/), chosen at build time. Collectors
// never read /proc or call Win32 themselves: they take a `const platform::Stats&` at
// construction, SystemStats() by default, and tests pass a FakeStats (stats_test_util.h) filled
// with synthetic figures.
//
//   explicit Collector(const platform::Stats& stats = platform::SystemStats());
//
// Every name that leaves this layer (mount points, devices, interfaces, processes) is valid
// UTF-8: invalid bytes become U+FFFD.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zelqora::platform {

// Cumulative CPU seconds since boot, all CPUs together. Categories the platform does not track
// read 0.
struct CPUTimes {
  double user = 0, system = 0, idle = 0, nice = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  double Total() const { return user + system + idle + nice + iowait + irq + softirq + steal; }
  // Busy time: everything except idle and iowait.
  double Busy() const { return Total() - idle - iowait; }
};

struct VirtualMemory {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t used = 0;
  double used_percent = 0;
};

struct SwapMemory {
  uint64_t total = 0;
  uint64_t used = 0;
  double used_percent = 0;
};

// Physical memory and swap from one reading of the machine.
struct MemoryStatus {
  VirtualMemory virtual_memory;
  SwapMemory swap;
};

struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
};

struct DiskUsage {
  uint64_t total = 0;
  uint64_t used = 0;
  double used_percent = 0;
};

struct DiskIOCounters {
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  uint64_t read_count = 0;
  uint64_t write_count = 0;
};

struct NetIOCounters {
  std::string name;
  uint64_t bytes_sent = 0;
  uint64_t bytes_recv = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_recv = 0;
  uint64_t errin = 0;
  uint64_t errout = 0;
};

struct NetInterface {
  std::string name;
  std::vector<std::string> flags;  // lower-case: up, broadcast, loopback, pointtopoint, multicast
};

struct MemoryInfo {
  uint64_t rss = 0;
};

// The partitions found: when the listing failed part-way, `err` is set and `partitions` holds
// what was read.
struct PartitionList {
  std::vector<Partition> partitions;
  base::Error err;
};

// A handle on one process. The queries read the process afresh; a process that has gone away
// answers with an error.
class Process {
 public:
  virtual ~Process() = default;
  virtual int32_t Pid() const = 0;
  // The base name of the process's executable.
  virtual base::Result<std::string> Name() = 0;
  // 100 × (user + system CPU seconds) / (seconds since the process was created).
  virtual base::Result<double> CPUPercent() = 0;
  // 100 × resident set size / total physical memory, in 32-bit float.
  virtual base::Result<float> MemoryPercent() = 0;
  virtual base::Result<MemoryInfo> MemoryInfoStat() = 0;
};

// All the machine's figures behind one interface. Every query reads the machine afresh.
class Stats {
 public:
  virtual ~Stats() = default;

  // --- machine-wide figures ---

  // Busy percentage of all CPUs together over `interval`: samples the cumulative times, waits
  // (ending early with the context's error), samples again. The list has one element.
  virtual base::Result<std::vector<double>> CPUPercent(const base::Context& ctx,
                                                       std::chrono::nanoseconds interval) const = 0;
  // Cumulative times, all CPUs combined: a list with one element.
  virtual base::Result<std::vector<CPUTimes>> CPUTimesTotal() const = 0;
  virtual base::Result<VirtualMemory> VirtualMemoryStat() const = 0;
  virtual base::Result<SwapMemory> SwapMemoryStat() const = 0;
  // Both of the above; the machine's own readers take them from one reading. Fails when either
  // fails.
  virtual base::Result<MemoryStatus> MemoryStat() const {
    auto vm = VirtualMemoryStat();
    if (!vm.ok()) return vm.error();
    auto swap = SwapMemoryStat();
    if (!swap.ok()) return swap.error();
    return MemoryStatus{*vm, *swap};
  }
  // Seconds since boot.
  virtual base::Result<uint64_t> Uptime() const = 0;

  // --- processes ---

  // Process IDs present now, ascending.
  virtual base::Result<std::vector<int32_t>> Pids() const = 0;
  // Handles on every process present, in ascending order of process ID; processes that vanish
  // while the list is built are left out.
  virtual base::Result<std::vector<std::unique_ptr<Process>>> Processes() const = 0;
  // A handle on one process by ID; an error when it does not exist.
  virtual base::Result<std::unique_ptr<Process>> NewProcess(int32_t pid) const = 0;
  // Bytes of memory the agent's own process has obtained from the operating system.
  virtual uint64_t SelfRuntimeBytes() const = 0;

  // --- volumes ---

  // Mounted partitions backed by a device (pseudo file systems left out where the platform can
  // tell), possibly with an error alongside a partial list.
  virtual PartitionList Partitions() const = 0;
  virtual base::Result<DiskUsage> Usage(const std::string& mountpoint) const = 0;
  // Cumulative counters by device name.
  virtual base::Result<std::map<std::string, DiskIOCounters>> DiskIO() const = 0;

  // --- network ---

  // Cumulative counters per interface.
  virtual base::Result<std::vector<NetIOCounters>> NetIO() const = 0;
  virtual base::Result<std::vector<NetInterface>> Interfaces() const = 0;
};

// This machine's figures. Lives for the whole process.
const Stats& SystemStats();

// --- the readers behind SystemStats(), one set per operating system ---
//
// Code that wants to be tested with synthetic figures takes a `const Stats&` instead of calling
// these; they stay callable for the platform's own tests and for the few places that need
// exactly this machine.

base::Result<std::vector<double>> CPUPercent(const base::Context& ctx,
                                             std::chrono::nanoseconds interval);
base::Result<std::vector<CPUTimes>> CPUTimesTotal();
base::Result<VirtualMemory> VirtualMemoryStat();
base::Result<SwapMemory> SwapMemoryStat();
base::Result<MemoryStatus> MemoryStat();
base::Result<uint64_t> Uptime();
base::Result<std::vector<int32_t>> Pids();
base::Result<std::vector<std::unique_ptr<Process>>> Processes();
base::Result<std::unique_ptr<Process>> NewProcess(int32_t pid);
uint64_t SelfRuntimeBytes();
PartitionList Partitions();
base::Result<DiskUsage> Usage(const std::string& mountpoint);
base::Result<std::map<std::string, DiskIOCounters>> DiskIO();
base::Result<std::vector<NetIOCounters>> NetIO();
base::Result<std::vector<NetInterface>> Interfaces();

}  // namespace zelqora::platform
