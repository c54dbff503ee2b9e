#pragma once

// Time, replaceable. Wall time stamps what is reported (samples, log records); monotonic time
// measures what elapsed (rates, deadlines, back-off), so a clock step from time sync or a
// resume from sleep cannot stretch or shrink an interval.
//
//   explicit DiskCollector(const base::Clock& clock = base::SystemClock());
//   auto t0 = clock_.Monotonic(); ... double secs = base::Seconds(clock_.Monotonic() - t0);
//
// Tests pass a base::FakeClock (clock_test_util.h) and move it by hand.

#include <chrono>

namespace zelqora::base {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
};

// The machine's clocks. Lives for the whole process.
const Clock& SystemClock();

// Seconds in a duration, as a double (rates).
inline double Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace zelqora::base
