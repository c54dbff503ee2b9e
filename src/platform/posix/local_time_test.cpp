/*
 * Checks UtcOffset in winter and summer under several zones. Each zone is a full POSIX TZ rule, so
 * no installed zone database is needed.
 */
#include "platform/local_time.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

// Sets TZ for the test's duration and puts the old value back.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* v = std::getenv("TZ")) old_ = v;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; the destructor does the same for the old one.
    tzset();
  }
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(UtcOffset, FollowsTheZoneAndItsDaylightSaving) {
  constexpr std::time_t kJanuary = 1736942400;  // 2025-01-15T12:00:00Z
  constexpr std::time_t kJuly = 1752580800;     // 2025-07-15T12:00:00Z
  // POSIX rules count west as positive, so the signs flip: "CET-1" is 3600, "EST5" is -18000, and
  // "-5:30" is 5 * 3600 + 1800 = 19800.
  struct Case {
    const char* tz;
    std::time_t t;
    int32_t want;
  } cases[] = {
      {"UTC0", kJanuary, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJanuary, 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", kJuly, 7200},
      {"EST5EDT,M3.2.0,M11.1.0", kJanuary, -18000},
      {"EST5EDT,M3.2.0,M11.1.0", kJuly, -14400},
      {"<+0530>-5:30", kJuly, 19800},
  };
  for (const auto& c : cases) {
    TimeZone zone(c.tz);
    EXPECT_EQ(UtcOffset(c.t), c.want) << c.tz << " at " << c.t;
  }
}

}  // namespace
}  // namespace zelqora::platform
