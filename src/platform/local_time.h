#pragma once
// The machine's local time zone, as far as the C library knows it.

#include <cstdint>
#include <ctime>

namespace zelqora::platform {

// How many seconds local time is ahead of UTC at `t` (negative west of Greenwich), daylight
// saving included.
int32_t UtcOffset(std::time_t t);

}  // namespace zelqora::platform
