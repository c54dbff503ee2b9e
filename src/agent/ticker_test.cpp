// The machine's ticker with intervals too long to add to the clock's time.
#include "agent/ticker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/eventually_test_util.h"

namespace zelqora::agent {
namespace {

using namespace std::chrono_literals;

// A huge interval pauses the ticks. A busy reference ticker measures the time that passes, so
// the test waits for events rather than sleeping.
TEST(SystemTicker, HugeIntervalDoesNotFire) {
  const base::Duration huge[] = {base::Duration::max(), base::Duration::max() - 1ns,
                                 std::chrono::milliseconds(9223372036854)};
  for (base::Duration interval : huge) {
    std::atomic<int> ticks{0}, reset_ticks{0}, reference{0};
    auto ticker = SystemTickers().NewTicker(interval, [&] { ++ticks; });
    auto reset = SystemTickers().NewTicker(1ms, [&] { ++reset_ticks; });
    auto clock = SystemTickers().NewTicker(1ms, [&] { ++reference; });
    ASSERT_TRUE(base::Eventually([&] { return reset_ticks >= 1; }));
    reset->Reset(interval);
    // A tick already under way when Reset came may still land.
    const int after_reset = reset_ticks + 1;
    ASSERT_TRUE(base::Eventually([&] { return reference >= 20; }));
    EXPECT_EQ(ticks, 0) << interval.count();
    EXPECT_LE(reset_ticks, after_reset) << interval.count();
    ticker->Stop();
    reset->Stop();
    clock->Stop();
  }
}

// The schedule of a ticker its owner waits for, read through Due and moved by Take at chosen
// times: a tick is taken only once due, the next follows one interval after it, and ticks
// missed while the owner was busy collapse into one.
TEST(WaitedTicker, ScheduleAndCollapse) {
  const base::MonoTime before = base::SystemClock().Monotonic();
  auto t = SystemTickers().NewWaitedTicker(10s);
  ASSERT_TRUE(t);
  const base::MonoTime after = base::SystemClock().Monotonic();
  ASSERT_TRUE(t->Due());
  const base::MonoTime first = *t->Due();
  EXPECT_GE(first, before + 10s);
  EXPECT_LE(first, after + 10s);

  EXPECT_FALSE(t->Take(first - 1ns));
  EXPECT_EQ(t->Due(), first);
  EXPECT_TRUE(t->Take(first + 3s));  // late by less than an interval: the schedule holds
  EXPECT_EQ(t->Due(), first + 10s);
  EXPECT_FALSE(t->Take(first + 3s));  // one tick per due time
  EXPECT_TRUE(t->Take(first + 45s));  // three missed: one tick, then an interval from now
  EXPECT_EQ(t->Due(), first + 55s);

  const base::MonoTime reset_at = base::SystemClock().Monotonic();
  t->Reset(1h);
  EXPECT_GE(*t->Due(), reset_at + 1h);
  t->Reset(base::Duration::max());  // saturates instead of wrapping
  EXPECT_EQ(t->Due(), base::MonoTime::max());
  EXPECT_FALSE(t->Take(first + 24h));

  t->Stop();
  EXPECT_FALSE(t->Due());
  EXPECT_FALSE(t->Take(base::MonoTime::max()));
  t->Reset(1s);  // no effect once stopped
  EXPECT_FALSE(t->Due());
}

}  // namespace
}  // namespace zelqora::agent
