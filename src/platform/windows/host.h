#pragma once
// Pure arithmetic behind the Win32 machine-wide figures, kept apart from the calls so that it
// can be checked with chosen numbers.

#include <cstdint>

#include "platform/stats.h"

namespace zelqora::platform::windows {

// Seconds in a FILETIME-style count of 100-nanosecond ticks.
double TicksToSeconds(uint64_t ticks);

// Cumulative times from GetSystemTimes: the kernel figure includes idle time, so System is
// kernel minus idle.
CPUTimes SystemTimes(uint64_t idle, uint64_t kernel, uint64_t user);

// Busy percentage between two samples, 0 to 100: 0 when nothing ran (or the counters went
// back), 100 when busy time grew but total time did not.
double BusyPercent(const CPUTimes& before, const CPUTimes& after);

// The paging file from GlobalMemoryStatusEx: the "page file" figures there are the commit limit
// (physical memory plus paging files) and what is left of it. The paging file's size is the
// commit limit minus physical memory; its use is the commit charge that does not fit in the
// physical memory in use. Both are clamped so that used never exceeds total.
SwapMemory SwapFromCommit(uint64_t total_phys, uint64_t avail_phys, uint64_t commit_limit,
                          uint64_t commit_avail);

}  // namespace zelqora::platform::windows
