/*
 * Takes the offset at `t` from tm_gmtoff: seconds, positive east of UTC.
 */
#include "platform/local_time.h"

namespace zelqora::platform {

int32_t UtcOffset(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace zelqora::platform
