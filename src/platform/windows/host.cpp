// Machine-wide figures on Windows: CPU times from GetSystemTimes, memory and the paging file
// from GlobalMemoryStatusEx, uptime from GetTickCount64.
#include "platform/windows/host.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/winerror.h"

namespace zelqora::platform {

namespace windows {

double TicksToSeconds(uint64_t ticks) { return static_cast<double>(ticks) / 1e7; }

CPUTimes SystemTimes(uint64_t idle, uint64_t kernel, uint64_t user) {
  CPUTimes t;
  t.user = TicksToSeconds(user);
  t.idle = TicksToSeconds(idle);
  // The values are unsigned: without the check, kernel 5 and idle 10 would wrap to a huge number
  // instead of giving 0.
  t.system = TicksToSeconds(kernel >= idle ? kernel - idle : 0);
  return t;
}

double BusyPercent(const CPUTimes& before, const CPUTimes& after) {
  double busy = after.Busy() - before.Busy();
  double total = after.Total() - before.Total();
  // Tested before the total, so two identical samples give 0 and not 100. Busy going from 20 to 30
  // while the total goes from 100 to 120 gives 50.
  if (busy <= 0) return 0;
  if (total <= 0) return 100;
  // If idle time falls between samples, busy can grow more than the total; 10 busy of 5 in total
  // would be 200 and is cut to 100.
  return std::clamp(busy / total * 100, 0.0, 100.0);
}

SwapMemory SwapFromCommit(uint64_t total_phys, uint64_t avail_phys, uint64_t commit_limit,
                          uint64_t commit_avail) {
  SwapMemory s;
  s.total = commit_limit > total_phys ? commit_limit - total_phys : 0;
  uint64_t committed = commit_limit > commit_avail ? commit_limit - commit_avail : 0;
  uint64_t phys_used = total_phys > avail_phys ? total_phys - avail_phys : 0;
  // With 8 GiB of memory, 2 available, a commit limit of 12 and 5 of it left, 7 are committed and
  // 6 are in physical memory. That leaves 1 GiB used of a 4 GiB paging file, 25 percent.
  s.used = std::min(committed > phys_used ? committed - phys_used : 0, s.total);
  s.used_percent =
      s.total > 0 ? static_cast<double>(s.used) / static_cast<double>(s.total) * 100 : 0;
  return s;
}

namespace {

uint64_t FromFileTime(const FILETIME& ft) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

base::Result<CPUTimes> ReadSystemTimes() {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) return LastWinError();
  return SystemTimes(FromFileTime(idle), FromFileTime(kernel), FromFileTime(user));
}

base::Result<MEMORYSTATUSEX> ReadMemoryStatus() {
  MEMORYSTATUSEX ms{};
  // GlobalMemoryStatusEx fails unless the structure's size is filled in first.
  ms.dwLength = sizeof ms;
  if (!GlobalMemoryStatusEx(&ms)) return LastWinError();
  return ms;
}

}  // namespace

}  // namespace windows

base::Result<std::vector<double>> CPUPercent(const base::Context& ctx,
                                             std::chrono::nanoseconds interval) {
  auto before = windows::ReadSystemTimes();
  if (!before) return before.error();
  // A context that ends during the wait returns its error at once, without a second sample.
  if (ctx.WaitFor(interval)) return ctx.Err();
  auto after = windows::ReadSystemTimes();
  if (!after) return after.error();
  return std::vector<double>{windows::BusyPercent(*before, *after)};
}

base::Result<std::vector<CPUTimes>> CPUTimesTotal() {
  auto t = windows::ReadSystemTimes();
  if (!t) return t.error();
  return std::vector<CPUTimes>{*t};
}

namespace {

VirtualMemory VirtualFrom(const MEMORYSTATUSEX& ms) {
  VirtualMemory v;
  v.total = ms.ullTotalPhys;
  v.available = ms.ullAvailPhys;
  v.used = v.total > v.available ? v.total - v.available : 0;
  // The system's own load figure, as Task Manager shows it.
  v.used_percent = static_cast<double>(ms.dwMemoryLoad);
  return v;
}

SwapMemory SwapFrom(const MEMORYSTATUSEX& ms) {
  return windows::SwapFromCommit(ms.ullTotalPhys, ms.ullAvailPhys, ms.ullTotalPageFile,
                                 ms.ullAvailPageFile);
}

}  // namespace

base::Result<VirtualMemory> VirtualMemoryStat() {
  auto ms = windows::ReadMemoryStatus();
  if (!ms) return ms.error();
  return VirtualFrom(*ms);
}

base::Result<SwapMemory> SwapMemoryStat() {
  auto ms = windows::ReadMemoryStatus();
  if (!ms) return ms.error();
  return SwapFrom(*ms);
}

// Both results come from one reading, so they describe the same moment; separate calls to the two
// functions above would take two.
base::Result<MemoryStatus> MemoryStat() {
  auto ms = windows::ReadMemoryStatus();
  if (!ms) return ms.error();
  return MemoryStatus{VirtualFrom(*ms), SwapFrom(*ms)};
}

// Milliseconds become whole seconds with the remainder dropped: 1999 gives 1.
base::Result<uint64_t> Uptime() { return static_cast<uint64_t>(GetTickCount64() / 1000); }

}  // namespace zelqora::platform
