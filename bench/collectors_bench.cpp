// Cost of the disk, network and process collectors against the floor of reading the same kernel
// files with plain system calls, and the CPU time of one whole cycle of all seven collectors.
//
// The process collector is measured twice: at the machine's own process count, and with 1,000
// extra sleeping processes that this program starts before and kills after that phase. Prints
// each pair, the per-process figures and the ratios (targets: at most 2x; one cycle under 1 ms of
// CPU time with about 100 processes).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/registry.h"
#include "collector/cpu/cpu.h"
#include "collector/disk/disk.h"
#include "collector/gpu/gpu.h"
#include "collector/memory/memory.h"
#include "collector/network/network.h"
#include "collector/process/process.h"
#include "collector/system/system.h"
#include "platform/stats.h"

namespace {

using namespace zelqora;

// The floor: open/read/close into a stack buffer.
size_t RawRead(const char* path, char* buf, size_t cap) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + total, cap - 1 - total);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (total == cap - 1) break;
  }
  ::close(fd);
  buf[total] = 0;
  return total;
}

// --- processes ---

// What the process collector reads, read plainly: the /proc listing, each /proc/PID/stat, and
// /proc/PID/cmdline where the kernel's copy of the name may have been cut at 15 bytes (user
// processes only). Returns the number of processes.
size_t RawProcessesOnce() {
  char buf[4096];
  char path[300];
  size_t procs = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    size_t n = RawRead(path, buf, sizeof buf);
    if (n == 0) continue;
    ++procs;
    const char* open = std::strchr(buf, '(');
    const char* close = std::strrchr(buf, ')');
    if (!open || !close || close - open - 1 < 15) continue;
    // Field 9, the flags: kernel threads have no command line.
    const char* p = close + 1;
    for (int field = 3; field < 9 && p; ++field) p = std::strchr(p + 1, ' ');
    if (p && (std::strtoull(p + 1, nullptr, 10) & 0x00200000)) continue;
    std::snprintf(path, sizeof path, "/proc/%s/cmdline", e->d_name);
    benchmark::DoNotOptimize(RawRead(path, buf, sizeof buf));
  }
  ::closedir(d);
  return procs;
}

void RawProcesses(benchmark::State& state) {
  size_t procs = 0;
  for (auto _ : state) procs = RawProcessesOnce();
  state.counters["procs"] = static_cast<double>(procs);
}

void ProcessCollector(benchmark::State& state) {
  auto c = collector::process::New(10, "cpu");
  size_t metrics = 0;
  for (auto _ : state) {
    auto r = c->Collect(base::Context::Background());
    metrics = r.ok() ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  auto procs = platform::SystemStats().Processes();
  state.counters["procs"] = procs.ok() ? static_cast<double>(procs->size()) : 0;
  state.counters["metrics"] = static_cast<double>(metrics);
}

// --- disk ---

// Mount points the disk collector reports here, found once.
std::vector<std::string> ReportedMounts() {
  std::vector<std::string> out;
  for (const auto& p : platform::SystemStats().Partitions().partitions) {
    if (!collector::disk::SkipMount(p.fstype, p.mountpoint)) out.push_back(p.mountpoint);
  }
  return out;
}

void RawDiskOnce(const std::vector<std::string>& mounts) {
  static char buf[1 << 16];
  benchmark::DoNotOptimize(RawRead("/proc/self/mountinfo", buf, sizeof buf));
  benchmark::DoNotOptimize(RawRead("/proc/filesystems", buf, sizeof buf));
  for (const auto& m : mounts) {
    struct statvfs v {};
    benchmark::DoNotOptimize(::statvfs(m.c_str(), &v));
  }
  benchmark::DoNotOptimize(RawRead("/proc/diskstats", buf, sizeof buf));
}

void RawDisk(benchmark::State& state) {
  const auto mounts = ReportedMounts();
  for (auto _ : state) RawDiskOnce(mounts);
  state.counters["mounts"] = static_cast<double>(mounts.size());
}

void DiskCollector(benchmark::State& state) {
  auto c = collector::disk::New();
  for (auto _ : state) benchmark::DoNotOptimize(c->Collect(base::Context::Background()));
}

// --- network ---

void RawNetworkOnce() {
  char buf[16384];
  char path[300];
  benchmark::DoNotOptimize(RawRead("/proc/net/dev", buf, sizeof buf));
  DIR* d = ::opendir("/sys/class/net");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::snprintf(path, sizeof path, "/sys/class/net/%s/flags", e->d_name);
    benchmark::DoNotOptimize(RawRead(path, buf, sizeof buf));
  }
  ::closedir(d);
}

void RawNetwork(benchmark::State& state) {
  for (auto _ : state) RawNetworkOnce();
}

void NetworkCollector(benchmark::State& state) {
  auto c = collector::network::New();
  for (auto _ : state) benchmark::DoNotOptimize(c->Collect(base::Context::Background()));
}

// --- one whole cycle ---

// The CPU collector without its one-second wait: the two cumulative-time reads it makes around
// the wait remain.
std::shared_ptr<collector::cpu::Collector> CPUNoWait() {
  return std::make_shared<collector::cpu::Collector>(platform::SystemStats(), base::SystemClock(),
                                                     std::chrono::nanoseconds(0));
}

std::shared_ptr<agent::Registry> AllSeven() {
  auto r = agent::NewRegistry();
  r->Register(CPUNoWait());
  r->Register(std::make_shared<collector::memory::Collector>());
  r->Register(collector::disk::New());
  r->Register(collector::network::New());
  r->Register(std::make_shared<collector::system::Collector>());
  r->Register(collector::gpu::New());
  r->Register(collector::process::New(10, "cpu"));
  return r;
}

// As the agent runs it: every collector on a thread of its own, CPU time of the whole process.
void Cycle(benchmark::State& state) {
  auto r = AllSeven();
  size_t metrics = 0;
  for (auto _ : state) {
    auto ms = r->CollectAll(base::Context::Background(), std::chrono::seconds(30));
    metrics = ms.size();
    benchmark::DoNotOptimize(ms);
  }
  state.counters["metrics"] = static_cast<double>(metrics);
  auto procs = platform::SystemStats().Processes();
  state.counters["procs"] = procs.ok() ? static_cast<double>(procs->size()) : 0;
}

// The same work on one thread, without the thread start-ups.
void CycleOneThread(benchmark::State& state) {
  std::vector<std::shared_ptr<agent::Collector>> cs = {
      CPUNoWait(),
      std::make_shared<collector::memory::Collector>(),
      collector::disk::New(),
      collector::network::New(),
      std::make_shared<collector::system::Collector>(),
      collector::gpu::New(),
      collector::process::New(10, "cpu")};
  for (auto _ : state) {
    for (auto& c : cs) {
      if (c->Available()) benchmark::DoNotOptimize(c->Collect(base::Context::Background()));
    }
  }
}

// The floor of one cycle: every kernel file the seven collectors read, read plainly on one
// thread (CPU: /proc/stat three times; memory: /proc/meminfo twice; system: /proc/uptime and the
// /proc listing; then disk, network and processes as above).
void RawCycle(benchmark::State& state) {
  static char buf[1 << 16];
  const auto mounts = ReportedMounts();
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(RawRead("/proc/stat", buf, sizeof buf));
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(RawRead("/proc/meminfo", buf, sizeof buf));
    benchmark::DoNotOptimize(RawRead("/proc/uptime", buf, sizeof buf));
    DIR* d = ::opendir("/proc");
    int n = 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    ::closedir(d);
    benchmark::DoNotOptimize(n);
    RawDiskOnce(mounts);
    RawNetworkOnce();
    benchmark::DoNotOptimize(RawProcessesOnce());
  }
}

// --- extra processes ---

std::vector<pid_t> StartSleepers(int n) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t p = ::fork();
    if (p == 0) {
      // Die with the benchmark, whatever happens to it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1) ::_exit(0);
      for (;;) ::pause();
    }
    if (p < 0) break;
    pids.push_back(p);
  }
  return pids;
}

void StopSleepers(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) ::kill(p, SIGKILL);
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double cpu_ns = 0;
    std::map<std::string, double> counters;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      Figures& f = runs_[r.benchmark_name()];
      f.cpu_ns = r.GetAdjustedCPUTime();
      for (const auto& [k, v] : r.counters) f.counters[k] = v;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const Figures& Get(const std::string& name) { return runs_[name]; }

 private:
  std::map<std::string, Figures> runs_;
};

void Verdict(double ratio, double limit) {
  std::printf("  %s\n", ratio <= limit ? "ok" : "OVER TARGET");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;

  benchmark::RegisterBenchmark("RawProcesses/machine", RawProcesses);
  benchmark::RegisterBenchmark("ProcessCollector/machine", ProcessCollector);
  benchmark::RegisterBenchmark("RawDisk", RawDisk);
  benchmark::RegisterBenchmark("DiskCollector", DiskCollector);
  benchmark::RegisterBenchmark("RawNetwork", RawNetwork);
  benchmark::RegisterBenchmark("NetworkCollector", NetworkCollector);
  benchmark::RegisterBenchmark("Cycle/all7/threads", Cycle)->MeasureProcessCPUTime()->UseRealTime();
  benchmark::RegisterBenchmark("Cycle/all7/onethread", CycleOneThread);
  benchmark::RegisterBenchmark("RawCycle", RawCycle);
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::ClearRegisteredBenchmarks();

  auto sleepers = StartSleepers(1000);
  std::printf("\nstarted %zu sleeping processes\n", sleepers.size());
  benchmark::RegisterBenchmark("RawProcesses/+1000", RawProcesses);
  benchmark::RegisterBenchmark("ProcessCollector/+1000", ProcessCollector);
  benchmark::RunSpecifiedBenchmarks(&rec);
  StopSleepers(sleepers);

  std::printf("\n%-26s %12s %12s %8s\n", "", "ns", "floor ns", "ratio");
  for (const char* phase : {"machine", "+1000"}) {
    const auto& got = rec.Get(std::string("ProcessCollector/") + phase);
    const auto& raw = rec.Get(std::string("RawProcesses/") + phase);
    double gp = got.counters.count("procs") ? got.counters.at("procs") : 0;
    double rp = raw.counters.count("procs") ? raw.counters.at("procs") : 0;
    if (gp <= 0 || rp <= 0) continue;
    double g = got.cpu_ns / gp, r = raw.cpu_ns / rp;
    std::printf(
        "%-26s %12.0f %12.0f %7.2fx",
        (std::string("per process (") + phase + ", " + std::to_string(static_cast<int>(gp)) + ")")
            .c_str(),
        g, r, g / r);
    Verdict(g / r, 2.0);
  }
  for (auto [label, got, raw] :
       {std::tuple{"disk collector", "DiskCollector", "RawDisk"},
        std::tuple{"network collector", "NetworkCollector", "RawNetwork"}}) {
    double g = rec.Get(got).cpu_ns, r = rec.Get(raw).cpu_ns;
    if (g <= 0 || r <= 0) continue;
    std::printf("%-26s %12.0f %12.0f %7.2fx", label, g, r, g / r);
    Verdict(g / r, 2.0);
  }
  const double floor = rec.Get("RawCycle").cpu_ns;
  const auto& cycle_counters = rec.Get("Cycle/all7/threads/process_time/real_time").counters;
  const double procs = cycle_counters.count("procs") ? cycle_counters.at("procs") : 0;
  std::printf("\none cycle of all seven collectors, CPU time (%.0f processes; target < 1 ms):\n",
              procs);
  std::printf("  %-40s %10.0f ns\n", "kernel files read plainly (floor)", floor);
  for (const char* name : {"Cycle/all7/threads/process_time/real_time", "Cycle/all7/onethread"}) {
    const auto& c = rec.Get(name);
    if (c.cpu_ns <= 0) continue;
    std::printf("  %-40s %10.0f ns  %5.2fx floor", name, c.cpu_ns,
                floor > 0 ? c.cpu_ns / floor : 0);
    Verdict(c.cpu_ns, 1e6);
  }
  return 0;
}
