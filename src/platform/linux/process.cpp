// Processes on Linux, read from /proc/PID/stat (and, for names the kernel may have cut, from
// /proc/PID/cmdline or /proc/PID/exe).
//
// A handle reads /proc/PID/stat once and lets that one reading serve one call of each query
// (name, CPU, memory percentage, memory information); asking the same query again reads the
// file afresh. The collector asks each query once per process, so listing and querying N
// processes costs N reads of a small file, about what a plain loop over the same files costs.
#include "platform/linux/process.h"

#include <malloc.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/linux/procfs.h"
#include "platform/stats.h"

namespace zelqora::platform {

namespace procfs {

namespace {

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<ProcStat> ParseProcPIDStat(std::string_view text) {
  // Runs once per process and cycle: one pass over the fields after the name, converting only
  // the five that are kept.
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const auto* open = static_cast<const char*>(std::memchr(begin, '(', text.size()));
  const auto* close = static_cast<const char*>(::memrchr(begin, ')', text.size()));
  if (!open || !close || close < open) return std::nullopt;
  ProcStat st;
  std::string_view pid(begin, static_cast<size_t>(open - begin));
  while (!pid.empty() && pid.back() == ' ') pid.remove_suffix(1);
  if (!ParseNumber(pid, st.pid)) return std::nullopt;
  st.comm.assign(open + 1, close);

  // Fields after the name, counted from 3 (state) as proc(5) numbers them; blanks and tabs
  // separate them, in runs of any length.
  constexpr int kFirst = 3, kFlags = 9, kUtime = 14, kStime = 15, kStart = 22, kRSS = 24;
  const char* p = close + 1;
  for (int index = kFirst; index <= kRSS; ++index) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p == end) return std::nullopt;
    const char* start = p;
    while (p < end && *p != ' ' && *p != '\t') ++p;
    const std::string_view field(start, static_cast<size_t>(p - start));
    bool ok = true;
    switch (index) {
      case kFlags:
        ok = ParseNumber(field, st.flags);
        break;
      case kUtime:
        ok = ParseNumber(field, st.utime);
        break;
      case kStime:
        ok = ParseNumber(field, st.stime);
        break;
      case kStart:
        ok = ParseNumber(field, st.starttime);
        break;
      case kRSS:
        ok = ParseNumber(field, st.rss);
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  return st;
}

std::optional<std::string> ExtendComm(std::string_view comm, std::string_view candidate) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (candidate.size() > kDeleted.size() &&
      candidate.substr(candidate.size() - kDeleted.size()) == kDeleted) {
    candidate.remove_suffix(kDeleted.size());
  }
  std::string_view base = BaseName(candidate);
  if (comm.empty() || base.size() <= comm.size() || base.substr(0, comm.size()) != comm) {
    return std::nullopt;
  }
  return std::string(base);
}

double WholeLifeCPUPercent(uint64_t utime, uint64_t stime, uint64_t starttime, double hz,
                           double boot_seconds_now) {
  if (hz <= 0) return 0;
  double alive = boot_seconds_now - static_cast<double>(starttime) / hz;
  if (!(alive > 0)) return 0;
  double cpu = static_cast<double>(utime + stime) / hz;
  return 100.0 * cpu / alive;
}

}  // namespace procfs

namespace {

// Machine figures every handle of one listing shares.
struct Machine {
  double hz = 100;
  uint64_t page_size = 4096;
  uint64_t mem_total = 0;
};

std::shared_ptr<const Machine> ReadMachine() {
  auto m = std::make_shared<Machine>();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz > 0) m->hz = static_cast<double>(hz);
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) m->page_size = static_cast<uint64_t>(page);
  // sysinfo's total RAM is the figure /proc/meminfo shows as MemTotal, without parsing a file.
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) m->mem_total = static_cast<uint64_t>(si.totalram) * si.mem_unit;
  return m;
}

// Seconds since boot on the clock the kernel stamps process start times with.
double BootSecondsNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `scratch` holds the file's text; a listing passes the same one for every process.
base::Result<procfs::ProcStat> ReadStat(int32_t pid, std::string& scratch) {
  char path[40];
  procfs::PIDPath(path, pid, "stat");
  if (base::Error err = procfs::ReadProcFileInto(path, scratch)) {
    return base::Wrap(fmt::format("process {}", pid), err);
  }
  auto st = procfs::ParseProcPIDStat(scratch);
  if (!st) return base::Error::New(fmt::format("process {}: malformed {}", pid, path));
  return std::move(*st);
}

base::Result<procfs::ProcStat> ReadStat(int32_t pid) {
  std::string scratch;
  return ReadStat(pid, scratch);
}

// The executable's base name. comm is that name unless the kernel cut it at 15 bytes; then the
// command line's argv[0] (readable for every process) or the exe link (readable for our own
// processes) gives the whole name when it begins with the cut one.
std::string ResolveName(const procfs::ProcStat& st) {
  if (st.comm.size() < procfs::kCommMax || (st.flags & procfs::kPFKthread)) return st.comm;
  char path[48];
  procfs::PIDPath(path, st.pid, "cmdline");
  if (auto cmd = procfs::ReadProcFile(path); cmd.ok()) {
    std::string_view argv0(*cmd);
    argv0 = argv0.substr(0, argv0.find('\0'));
    if (auto name = procfs::ExtendComm(st.comm, argv0)) return std::move(*name);
  }
  procfs::PIDPath(path, st.pid, "exe");
  char target[4096];
  ssize_t n = ::readlink(path, target, sizeof target);
  if (n > 0) {
    if (auto name = procfs::ExtendComm(st.comm, std::string_view(target, static_cast<size_t>(n)))) {
      return std::move(*name);
    }
  }
  return st.comm;
}

class LinuxProcess final : public Process {
 public:
  LinuxProcess(int32_t pid, std::shared_ptr<const Machine> machine,
               std::optional<procfs::ProcStat> first)
      : pid_(pid), machine_(std::move(machine)), stat_(std::move(first)) {}

  int32_t Pid() const override { return pid_; }

  base::Result<std::string> Name() override {
    auto st = Stat(kName);
    if (!st.ok()) return st.error();
    return base::ToValidUTF8(ResolveName(**st));
  }

  base::Result<double> CPUPercent() override {
    auto st = Stat(kCPU);
    if (!st.ok()) return st.error();
    const procfs::ProcStat& s = **st;
    return procfs::WholeLifeCPUPercent(s.utime, s.stime, s.starttime, machine_->hz,
                                       BootSecondsNow());
  }

  base::Result<float> MemoryPercent() override {
    auto st = Stat(kMemPercent);
    if (!st.ok()) return st.error();
    if (machine_->mem_total == 0) return base::Error::New("process: total memory unknown");
    return 100.0f * static_cast<float>(Resident(**st)) / static_cast<float>(machine_->mem_total);
  }

  base::Result<MemoryInfo> MemoryInfoStat() override {
    auto st = Stat(kMemInfo);
    if (!st.ok()) return st.error();
    MemoryInfo mi;
    mi.rss = Resident(**st);
    return mi;
  }

 private:
  enum Query : uint8_t { kName = 1, kCPU = 2, kMemPercent = 4, kMemInfo = 8 };

  uint64_t Resident(const procfs::ProcStat& st) const {
    return st.rss > 0 ? static_cast<uint64_t>(st.rss) * machine_->page_size : 0;
  }

  // The current reading, taken afresh when none is held or this query has already used it.
  base::Result<const procfs::ProcStat*> Stat(Query q) {
    if (!stat_ || (used_ & q)) {
      auto st = ReadStat(pid_);
      if (!st.ok()) {
        stat_.reset();
        return st.error();
      }
      stat_ = std::move(*st);
      used_ = 0;
    }
    used_ |= q;
    return &*stat_;
  }

  int32_t pid_;
  std::shared_ptr<const Machine> machine_;
  std::optional<procfs::ProcStat> stat_;
  uint8_t used_ = 0;
};

}  // namespace

base::Result<std::vector<std::unique_ptr<Process>>> Processes() {
  auto pids = Pids();
  if (!pids.ok()) return pids.error();
  auto machine = ReadMachine();
  std::vector<std::unique_ptr<Process>> out;
  out.reserve(pids->size());
  std::string scratch;
  for (int32_t pid : *pids) {
    // The first reading doubles as the check that the process is still there.
    auto st = ReadStat(pid, scratch);
    if (!st.ok()) continue;
    out.push_back(std::make_unique<LinuxProcess>(pid, machine, std::move(*st)));
  }
  return out;
}

base::Result<std::unique_ptr<Process>> NewProcess(int32_t pid) {
  auto st = ReadStat(pid);
  if (!st.ok()) return st.error();
  std::unique_ptr<Process> p = std::make_unique<LinuxProcess>(pid, ReadMachine(), std::move(*st));
  return p;
}

// The heap the allocator has taken from the kernel (main arena plus mmapped blocks), the nearest
// match to "memory the runtime obtained from the system". VmRSS stands in where the allocator
// cannot say.
uint64_t SelfRuntimeBytes() {
  struct mallinfo2 mi = ::mallinfo2();
  uint64_t heap = static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd);
  if (heap > 0) return heap;
  auto text = procfs::ReadProcFile("/proc/self/status");
  if (!text.ok()) return 0;
  std::string_view s(*text);
  size_t at = s.find("\nVmRSS:");
  if (at == std::string_view::npos) return 0;
  std::string_view f[2];
  size_t n = 0;
  procfs::SplitFields(s.substr(at + 7, s.find('\n', at + 1) - at - 7), f, 2, &n);
  uint64_t kb = 0;
  if (n < 1 || !procfs::ParseNumber(f[0], kb)) return 0;
  return kb * 1024;
}

}  // namespace zelqora::platform
