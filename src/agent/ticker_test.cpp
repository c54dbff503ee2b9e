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

}  // namespace
}  // namespace zelqora::agent
