#include "agent/metric.h"

#include <ctime>

#include "base/clock.h"

namespace zelqora::agent {

int32_t LocalOffset(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
#ifdef _WIN32
  std::tm local{}, utc{};
  localtime_s(&local, &secs);
  gmtime_s(&utc, &secs);
  local.tm_isdst = 0;
  utc.tm_isdst = 0;
  return static_cast<int32_t>(std::difftime(std::mktime(&local), std::mktime(&utc)));
#else
  std::tm local{};
  localtime_r(&secs, &local);
  return static_cast<int32_t>(local.tm_gmtoff);
#endif
}

Timestamp LocalTimestamp(SysTime t) { return Timestamp{t, LocalOffset(t)}; }

Timestamp Now() { return LocalTimestamp(base::SystemClock().Now()); }

}  // namespace zelqora::agent
