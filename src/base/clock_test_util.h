#pragma once

// A clock for tests: both readings move only when told. Safe to read from several threads.

#include <mutex>

#include "base/clock.h"

namespace zelqora::base {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall = WallTime{std::chrono::hours(24 * 365 * 50)}) : wall_(wall) {}

  WallTime Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_;
  }
  MonoTime Monotonic() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return mono_;
  }
  // Moves both clocks forward.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ += d;
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }
  // Steps the wall clock alone, as time sync or a manual change does.
  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    wall_ += d;
  }

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_{std::chrono::hours(1)};
};

}  // namespace zelqora::base
