// Cost of one call of the memory and system collectors and of the CPU collector's two
// cumulative-time reads, against the floor of reading and parsing the same kernel files with
// plain system calls. Prints each pair and the ratio (target: at most 2x).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "collector/memory/memory.h"
#include "collector/system/system.h"
#include "platform/stats.h"

namespace {

using namespace zelqora;

// The floor: read a file with open/read/close and pull the wanted numbers out with strtoull.
size_t RawRead(const char* path, char* buf, size_t cap) {
  int fd = ::open(path, O_RDONLY);
  ssize_t n = ::read(fd, buf, cap - 1);
  ::close(fd);
  buf[n > 0 ? n : 0] = 0;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

uint64_t RawMeminfoField(const char* buf, const char* key) {
  const char* p = std::strstr(buf, key);
  return p ? std::strtoull(p + std::strlen(key), nullptr, 10) : 0;
}

void RawMemory(benchmark::State& state) {
  char buf[8192];
  for (auto _ : state) {
    // The memory collector reads /proc/meminfo twice (memory, then swap).
    for (int i = 0; i < 2; ++i) {
      RawRead("/proc/meminfo", buf, sizeof buf);
      benchmark::DoNotOptimize(
          RawMeminfoField(buf, "MemTotal:") + RawMeminfoField(buf, "MemAvailable:") +
          RawMeminfoField(buf, "SwapTotal:") + RawMeminfoField(buf, "SwapFree:"));
    }
  }
}

void RawSystem(benchmark::State& state) {
  char buf[256];
  for (auto _ : state) {
    RawRead("/proc/uptime", buf, sizeof buf);
    uint64_t up = std::strtoull(buf, nullptr, 10);
    DIR* d = ::opendir("/proc");
    int n = 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    ::closedir(d);
    benchmark::DoNotOptimize(up + n);
  }
}

void RawCPUTimes(benchmark::State& state) {
  char buf[16384];
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      RawRead("/proc/stat", buf, sizeof buf);
      char* p = buf + 4;
      uint64_t sum = 0;
      for (int k = 0; k < 8; ++k) sum += std::strtoull(p, &p, 10);
      benchmark::DoNotOptimize(sum);
    }
  }
}

void MemoryCollector(benchmark::State& state) {
  collector::memory::Collector c;
  for (auto _ : state) benchmark::DoNotOptimize(c.Collect(base::Context::Background()));
}

void SystemCollector(benchmark::State& state) {
  collector::system::Collector c;
  for (auto _ : state) benchmark::DoNotOptimize(c.Collect(base::Context::Background()));
}

// The CPU collector's work outside its 1-second window: two cumulative-time reads.
void CPUTimesReads(benchmark::State& state) {
  const platform::Stats& stats = platform::SystemStats();
  for (auto _ : state) {
    benchmark::DoNotOptimize(stats.CPUTimesTotal());
    benchmark::DoNotOptimize(stats.CPUTimesTotal());
  }
}

BENCHMARK(RawMemory);
BENCHMARK(MemoryCollector);
BENCHMARK(RawSystem);
BENCHMARK(SystemCollector);
BENCHMARK(RawCPUTimes);
BENCHMARK(CPUTimesReads);

// Prints the ratio of each collector to its floor after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-18s %12s %12s %8s\n", "collector", "ns/call", "floor ns", "ratio");
    Row("memory", "MemoryCollector", "RawMemory");
    Row("system", "SystemCollector", "RawSystem");
    Row("cpu (2 reads)", "CPUTimesReads", "RawCPUTimes");
  }

 private:
  void Row(const char* label, const char* got, const char* floor) {
    double g = cpu_[got], f = cpu_[floor];
    std::printf("%-18s %12.0f %12.0f %7.2fx %s\n", label, g, f, g / f,
                g / f <= 2.0 ? "ok" : "OVER 2x");
  }
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
