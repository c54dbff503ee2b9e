/*
 * Backs the shared clock with the standard system and steady clocks, casting wall time to
 * nanoseconds because the system clock's tick may differ.
 */
#include "base/clock.h"

namespace zelqora::base {
namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace zelqora::base
