// The pacer against a fake clock that its fake sleeper moves.
#include "transport/pacer.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/clock_test_util.h"

namespace zelqora::transport {
namespace {

using namespace std::chrono_literals;

// Sleeps by moving the clock; records every wait. Optionally reports the context as ended.
class ClockSleeper : public Sleeper {
 public:
  explicit ClockSleeper(base::FakeClock& clock) : clock_(clock) {}
  bool Sleep(const base::Context& ctx, base::Duration d) override {
    waits.push_back(d);
    clock_.Advance(d);
    return !ctx.Done();
  }
  std::vector<base::Duration> waits;

 private:
  base::FakeClock& clock_;
};

// When each of `n` sends may go, as time after the start.
std::vector<base::Duration> SendTimes(Pacer& p, base::FakeClock& clock, int n) {
  const base::MonoTime t0 = clock.Monotonic();
  std::vector<base::Duration> out;
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(p.Wait(base::Context::Background()));
    out.push_back(clock.Monotonic() - t0);
  }
  return out;
}

TEST(Pacer, BurstThenSteadyRate) {
  base::FakeClock clock;
  ClockSleeper sleeper(clock);
  Pacer p(4, 3, clock, sleeper);
  EXPECT_EQ(SendTimes(p, clock, 6),
            (std::vector<base::Duration>{0ms, 0ms, 0ms, 250ms, 500ms, 750ms}));
}

TEST(Pacer, PauseRefillsNoMoreThanTheBurst) {
  base::FakeClock clock;
  ClockSleeper sleeper(clock);
  Pacer p(10, 2, clock, sleeper);
  SendTimes(p, clock, 2);
  clock.Advance(1h);  // a long pause: still only two at once
  EXPECT_EQ(SendTimes(p, clock, 4), (std::vector<base::Duration>{0ms, 0ms, 100ms, 200ms}));
  // Half a period of pause counts towards the next send.
  clock.Advance(50ms);
  EXPECT_EQ(SendTimes(p, clock, 1), (std::vector<base::Duration>{50ms}));
}

TEST(Pacer, OverALongRunTheRateHolds) {
  base::FakeClock clock;
  ClockSleeper sleeper(clock);
  Pacer p(30, 5, clock, sleeper);
  auto times = SendTimes(p, clock, 605);
  // 5 at once, then 600 more at 30 a second: 20 s, give or take the rounding of each wait.
  EXPECT_GE(times.back(), 20s);
  EXPECT_LT(times.back(), 20s + 1ms);
  for (size_t i = 1; i < times.size(); ++i) ASSERT_GE(times[i], times[i - 1]);
}

TEST(Pacer, NoRateNeverWaits) {
  for (double rate : {0.0, -5.0}) {
    base::FakeClock clock;
    ClockSleeper sleeper(clock);
    Pacer p(rate, 1, clock, sleeper);
    SendTimes(p, clock, 1000);
    EXPECT_TRUE(sleeper.waits.empty()) << rate;
  }
}

TEST(Pacer, EndedContextStopsTheWait) {
  base::FakeClock clock;
  ClockSleeper sleeper(clock);
  Pacer p(1, 1, clock, sleeper);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_TRUE(p.Wait(ctx));
  cancel();
  EXPECT_FALSE(p.Wait(ctx));
  EXPECT_TRUE(sleeper.waits.empty());  // ended before any wait began
}

}  // namespace
}  // namespace zelqora::transport
