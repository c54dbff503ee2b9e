// Write-ahead log against its floors, measured in the same run:
//   Append of a 2 KiB record vs the raw calls it needs (size query + two writes); target <= 1.5x.
//   Replay of a 100 MiB log vs a plain read() of the same file into memory; target >= 0.5x the
//   speed. Replay hands back 100 MiB of new memory, so the floor reads into a new buffer of the
//   file's size; read() through one small reused buffer is printed too, for reference.
// The files live under /tmp and are deleted at the end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "wal/wal.h"

namespace {

namespace fs = std::filesystem;
using zelqora::wal::WAL;

constexpr size_t kRecord = 2048;
constexpr int64_t kAppendCapMB = 64;  // both sides empty the file at the same point
constexpr int64_t kReplayBytes = int64_t{100} << 20;

std::string BenchDir() {
  static const std::string kDir = [] {
    std::string tmpl = "/tmp/wal-bench-XXXXXX";
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return kDir;
}

// Appends a 2 KiB record per iteration to a fresh log under the bench folder; `settle` settles
// each right after, which empties the file again.
void AppendRecords(benchmark::State& state, const char* name, bool settle) {
  std::string dir = BenchDir() + "/" + name;
  fs::remove_all(dir);
  auto w = zelqora::wal::New(dir, kAppendCapMB);
  if (!w.ok()) {
    state.SkipWithError(w.error().Message().c_str());
    return;
  }
  const std::string rec(kRecord, 'r');
  for (auto _ : state) {
    auto at = (*w)->Append(rec);
    if (!at.ok() || (settle && (*w)->Settle(*at))) state.SkipWithError("append failed");
  }
  (void)(*w)->Close();  // its folder is removed next
  fs::remove_all(dir);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord + 4));
}

void BM_AppendWAL(benchmark::State& state) { AppendRecords(state, "append-wal", false); }

// What every batch costs the log on a collector that keeps up: one append, then its settle.
void BM_AppendAndSettleWAL(benchmark::State& state) {
  AppendRecords(state, "append-settle-wal", true);
}

// The floor: exactly the system calls one append needs, with the same cap rule.
void BM_AppendRawSyscalls(benchmark::State& state) {
  std::string path = BenchDir() + "/append-raw";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  const std::string rec(kRecord, 'r');
  const char prefix[4] = {0, 0, 8, 0};
  const int64_t cap = kAppendCapMB << 20;
  for (auto _ : state) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size + 4 + static_cast<int64_t>(kRecord) > cap) {
      ::ftruncate(fd, 0);
      ::lseek(fd, 0, SEEK_SET);
    }
    if (::write(fd, prefix, 4) != 4 || ::write(fd, rec.data(), rec.size()) != ssize_t(kRecord)) {
      state.SkipWithError("write failed");
    }
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kRecord + 4));
}

// A 100 MiB log of 2 KiB records, written once.
std::shared_ptr<WAL> ReplayLog() {
  static std::shared_ptr<WAL> w = [] {
    auto opened = zelqora::wal::New(BenchDir() + "/replay", 0);
    if (!opened.ok()) std::abort();
    const std::string rec(kRecord, 'p');
    while ((*opened)->SizeBytes() + static_cast<int64_t>(kRecord + 4) <= kReplayBytes) {
      if (!(*opened)->Append(rec).ok()) std::abort();
    }
    return *opened;
  }();
  return w;
}

void BM_ReplayWAL(benchmark::State& state) {
  auto w = ReplayLog();
  int64_t size = w->SizeBytes();
  for (auto _ : state) {
    auto recs = w->Replay();
    if (!recs.ok() || recs->empty()) state.SkipWithError("replay failed");
    benchmark::DoNotOptimize(recs);
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The floor: read() the same file through a 1 MiB buffer.
void BM_ReplayPlainRead(benchmark::State& state) {
  auto w = ReplayLog();
  int64_t size = w->SizeBytes();
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    int fd = ::open(w->path().c_str(), O_RDONLY);
    int64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += n;
    ::close(fd);
    if (total != size) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// The floor with the memory a replay has to fill: read() the whole file into a new buffer of
// its size (what reading a file into memory costs, page faults included).
void BM_ReplayReadIntoMemory(benchmark::State& state) {
  auto w = ReplayLog();
  int64_t size = w->SizeBytes();
  for (auto _ : state) {
    std::unique_ptr<char[]> buf(new char[size]);
    int fd = ::open(w->path().c_str(), O_RDONLY);
    int64_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf.get() + total, size - total)) > 0;) total += n;
    ::close(fd);
    if (total != size) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.get());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

BENCHMARK(BM_AppendWAL);
BENCHMARK(BM_AppendAndSettleWAL);
BENCHMARK(BM_AppendRawSyscalls);
BENCHMARK(BM_ReplayWAL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayPlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayReadIntoMemory)->Unit(benchmark::kMillisecond);

// Prints the two ratios after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime() * UnitNs(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* a, const char* b) {
      return ns_.count(a) && ns_.count(b) ? ns_[a] / ns_[b] : -1.0;
    };
    double append = ratio("BM_AppendWAL", "BM_AppendRawSyscalls");
    // Speeds, not times: the time of the floor over the time of the replay.
    double replay = ratio("BM_ReplayReadIntoMemory", "BM_ReplayWAL");
    double replay_warm = ratio("BM_ReplayPlainRead", "BM_ReplayWAL");
    std::printf("\nAppend 2 KiB: %.2fx the raw system calls (target <= 1.50x)%s\n", append,
                append >= 0 && append <= 1.5 ? "" : "  MISSED");
    std::printf(
        "Replay 100 MiB: %.2fx the speed of reading the file into memory (target >= 0.50x)%s\n",
        replay, replay >= 0.5 ? "" : "  MISSED");
    std::printf(
        "Replay 100 MiB: %.2fx the speed of read() through one reused 1 MiB buffer "
        "(no memory to fill; for reference)\n",
        replay_warm);
  }

 private:
  static double UnitNs(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(BenchDir());
  return 0;
}
