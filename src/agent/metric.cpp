/*
 * Pairs a wall-clock instant with the local UTC offset at that instant.
 */
#include "agent/metric.h"

#include <ctime>

#include "base/clock.h"
#include "platform/local_time.h"

namespace zelqora::agent {

int32_t LocalOffset(SysTime t) {
  // The cast is needed because the system clock's own duration may be coarser than nanoseconds.
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  return platform::UtcOffset(secs);
}

Timestamp LocalTimestamp(SysTime t) { return Timestamp{t, LocalOffset(t)}; }

Timestamp Now() { return LocalTimestamp(base::SystemClock().Now()); }

}  // namespace zelqora::agent
