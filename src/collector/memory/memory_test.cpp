/*
 * Tests the memory collector with fake stats and a fake clock, covering metric order, values,
 * stamps and the error path. A last test queries the real machine and checks only relations
 * between its figures, since the values themselves are unknown.
 */
#include "collector/memory/memory.h"

#include <gtest/gtest.h>

#include "base/clock_test_util.h"
#include "platform/stats_test_util.h"

namespace zelqora::collector::memory {
namespace {

class MemoryTest : public ::testing::Test {
 protected:
  platform::FakeStats stats_;
  base::FakeClock clock_;
  // Declared after the fakes it refers to, so it is built after them and destroyed before them.
  Collector c_{stats_, clock_};
};

TEST_F(MemoryTest, SevenMetricsInOrder) {
  // The fields are total, available, used and percent, while the metrics list used before
  // available. Distinct values expose a mix-up: 400 must come out as used and 600 as available.
  stats_.virtual_memory = platform::VirtualMemory{1000, 600, 400, 40};
  stats_.swap_memory = platform::SwapMemory{200, 50, 25};
  auto m = c_.Collect(base::Context::Background());
  ASSERT_TRUE(m.ok());
  std::vector<std::pair<std::string, double>> got;
  for (const auto& x : *m) {
    got.emplace_back(x.name, x.value);
    EXPECT_EQ(x.timestamp.time, clock_.Now());
  }
  std::vector<std::pair<std::string, double>> want{
      {"mem_total_bytes", 1000}, {"mem_used_bytes", 400}, {"mem_avail_bytes", 600},
      {"mem_usage_pct", 40},     {"swap_used_bytes", 50}, {"swap_total_bytes", 200},
      {"swap_usage_pct", 25}};
  EXPECT_EQ(got, want);
}

TEST_F(MemoryTest, EitherFailureGivesTheErrorAndNoMetrics) {
  // Memory succeeds and only swap fails, yet the whole collection must fail.
  stats_.virtual_memory = platform::VirtualMemory{1, 1, 0, 0};
  stats_.swap_memory = base::Error::New("swap query failed");
  auto m = c_.Collect(base::Context::Background());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "swap query failed");
  // Now both queries fail, and the memory error is the one reported.
  stats_.virtual_memory = base::Error::New("vm");
  EXPECT_EQ(c_.Collect(base::Context::Background()).error().Message(), "vm");
}

TEST(MemoryPlatform, RealFiguresAreConsistent) {
  auto vm = platform::SystemStats().VirtualMemoryStat();
  ASSERT_TRUE(vm.ok());
  EXPECT_GT(vm->total, 0u);
  EXPECT_LE(vm->available, vm->total);
  EXPECT_EQ(vm->used, vm->total - vm->available);
  EXPECT_GE(vm->used_percent, 0);
  EXPECT_LE(vm->used_percent, 100);

  // The one-reading form gives the same machine: totals do not move between readings.
  auto both = platform::SystemStats().MemoryStat();
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->virtual_memory.total, vm->total);
  // Used memory is compared within one reading only, as it may change between two calls.
  EXPECT_EQ(both->virtual_memory.used, both->virtual_memory.total - both->virtual_memory.available);
  auto swap = platform::SystemStats().SwapMemoryStat();
  ASSERT_TRUE(swap.ok());
  EXPECT_EQ(both->swap.total, swap->total);
}

}  // namespace
}  // namespace zelqora::collector::memory
