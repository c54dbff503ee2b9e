#include "platform/local_time.h"

namespace zelqora::platform {

// Windows' struct tm has no offset field: both breakdowns are read back as local times with
// daylight saving off, and their difference is the offset.
int32_t UtcOffset(std::time_t t) {
  std::tm local{}, utc{};
  localtime_s(&local, &t);
  gmtime_s(&utc, &t);
  local.tm_isdst = 0;
  utc.tm_isdst = 0;
  return static_cast<int32_t>(std::difftime(std::mktime(&local), std::mktime(&utc)));
}

}  // namespace zelqora::platform
