// Machine-wide figures on Linux: CPU times, memory, swap, uptime, the process IDs.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/pid_listing.h"
#include "platform/linux/procfs.h"
#include "platform/stats.h"

namespace zelqora::platform {

namespace {
// Asks sysconf on the first call and keeps the answer for the life of the process. A failed or
// zero reply becomes 100, so the result is positive.
double TicksPerSecond() {
  static const double kHz = [] {
    long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<double>(v) : 100.0;
  }();
  return kHz;
}
}  // namespace

// On success the vector holds exactly one element, the whole machine's times; CPUPercent relies on
// that when it calls front() unchecked.
base::Result<std::vector<CPUTimes>> CPUTimesTotal() {
  auto text = procfs::ReadProcFile("/proc/stat");
  if (!text.ok()) return text.error();
  auto t = procfs::ParseProcStatCPU(*text, TicksPerSecond());
  if (!t) return base::Error::New("cpu: no aggregate cpu line in /proc/stat");
  return std::vector<CPUTimes>{*t};
}

// Takes two samples of the counters and blocks the caller for `interval` between them. If the
// context ends during the wait, its error is returned and no second sample is taken.
base::Result<std::vector<double>> CPUPercent(const base::Context& ctx,
                                             std::chrono::nanoseconds interval) {
  auto first = CPUTimesTotal();
  if (!first.ok()) return first.error();
  if (ctx.WaitFor(interval)) return ctx.Err();
  auto second = CPUTimesTotal();
  if (!second.ok()) return second.error();
  const CPUTimes& a = first->front();
  const CPUTimes& b = second->front();
  double total = b.Total() - a.Total();
  double busy = b.Busy() - a.Busy();
  double pct = 0;
  // If total time grew by 8 and busy time by 2, this gives 25. Without growth the result stays 0,
  // which avoids dividing by zero; the clamp covers counters that step backwards between samples.
  if (total > 0) pct = std::clamp(busy / total * 100.0, 0.0, 100.0);
  return std::vector<double>{pct};
}

namespace {

base::Result<procfs::Meminfo> ReadMeminfo() {
  auto text = procfs::ReadProcFile("/proc/meminfo");
  if (!text.ok()) return text.error();
  return procfs::ParseMeminfo(*text);
}

base::Result<VirtualMemory> VirtualFrom(const procfs::Meminfo& m) {
  // A zero total would be the divisor of the percentage below.
  if (m.mem_total == 0) return base::Error::New("memory: no MemTotal in /proc/meminfo");
  VirtualMemory v;
  v.total = m.mem_total;
  // Kernels before 3.14 have no MemAvailable; free plus reclaimable caches is the old estimate.
  v.available = m.has_available ? m.mem_available : m.mem_free + m.buffers + m.cached;
  // The cap keeps the subtraction below from going under zero. With total 8000 and available 6000,
  // used is 2000, or 25 percent.
  if (v.available > v.total) v.available = v.total;
  v.used = v.total - v.available;
  v.used_percent = static_cast<double>(v.used) / static_cast<double>(v.total) * 100.0;
  return v;
}

SwapMemory SwapFrom(const procfs::Meminfo& m) {
  SwapMemory s;
  s.total = m.swap_total;
  // Free above total counts as nothing used instead of wrapping around.
  s.used = m.swap_total >= m.swap_free ? m.swap_total - m.swap_free : 0;
  s.used_percent =
      s.total > 0 ? static_cast<double>(s.used) / static_cast<double>(s.total) * 100.0 : 0;
  return s;
}

}  // namespace

base::Result<VirtualMemory> VirtualMemoryStat() {
  auto m = ReadMeminfo();
  if (!m.ok()) return m.error();
  return VirtualFrom(*m);
}

base::Result<SwapMemory> SwapMemoryStat() {
  auto m = ReadMeminfo();
  if (!m.ok()) return m.error();
  return SwapFrom(*m);
}

// Both results come from one read of the file, so they describe the same moment.
base::Result<MemoryStatus> MemoryStat() {
  auto m = ReadMeminfo();
  if (!m.ok()) return m.error();
  auto vm = VirtualFrom(*m);
  if (!vm.ok()) return vm.error();
  return MemoryStatus{*vm, SwapFrom(*m)};
}

base::Result<uint64_t> Uptime() {
  auto text = procfs::ReadProcFile("/proc/uptime");
  if (!text.ok()) return text.error();
  auto v = procfs::ParseUptime(*text);
  if (!v) return base::Error::New("host: malformed /proc/uptime");
  return *v;
}

namespace {

base::Result<std::vector<int32_t>> ListPids() {
  DIR* d = ::opendir("/proc");
  if (!d) return base::Error::FromErrno(errno);
  std::vector<int32_t> pids;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // Skips ".", ".." and named entries such as "self".
    if (*n < '1' || *n > '9') continue;
    int64_t v = 0;
    bool ok = true;
    for (const char* p = n; *p && ok; ++p) {
      ok = *p >= '0' && *p <= '9';
      v = v * 10 + (*p - '0');
      // Checking after each digit keeps `v` small enough that the next multiplication cannot
      // overflow 64 bits; 2147483648 is rejected here.
      ok = ok && v <= INT32_MAX;
    }
    if (ok) pids.push_back(static_cast<int32_t>(v));
  }
  ::closedir(d);
  // readdir promises no order.
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

base::Result<std::vector<int32_t>> Pids() {
  // Long enough for the collectors of one cycle, far shorter than the shortest interval.
  static PidListing listing(base::SystemClock(), std::chrono::milliseconds(250), &ListPids);
  return listing.Get();
}

}  // namespace zelqora::platform
