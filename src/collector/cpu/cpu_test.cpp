#include "collector/cpu/cpu.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/registry.h"
#include "base/clock_test_util.h"
#include "platform/stats_test_util.h"

namespace zelqora::collector::cpu {
namespace {

using namespace std::chrono_literals;

class CPUTest : public ::testing::Test {
 protected:
  base::Result<agent::Metrics> Collect() { return c_.Collect(base::Context::Background()); }

  platform::FakeStats stats_;
  base::FakeClock clock_;
  Collector c_{stats_, clock_};
};

TEST_F(CPUTest, UsageOverOneSecondAndIowaitShare) {
  platform::CPUTimes t;
  t.user = 30;
  t.idle = 60;
  t.iowait = 10;
  stats_.cpu_percent = std::vector<double>{42.5};
  stats_.cpu_times = std::vector<platform::CPUTimes>{t};
  auto m = Collect();
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].name, "cpu_usage_pct");
  EXPECT_DOUBLE_EQ((*m)[0].value, 42.5);
  EXPECT_EQ((*m)[1].name, "cpu_iowait_pct");
  EXPECT_DOUBLE_EQ((*m)[1].value, 10.0);
  EXPECT_EQ((*m)[0].timestamp.time, clock_.Now());
  EXPECT_EQ((*m)[0].timestamp, (*m)[1].timestamp);
  EXPECT_FALSE((*m)[0].labels.has_value());
  EXPECT_EQ(stats_.cpu_windows, (std::vector<std::chrono::nanoseconds>{1s}));
}

TEST_F(CPUTest, EdgeCases) {
  // Empty utilisation list reads 0 and the collector still computes I/O wait.
  stats_.cpu_percent = std::vector<double>{};
  stats_.cpu_times = std::vector<platform::CPUTimes>{platform::CPUTimes{}};
  auto m = Collect();
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].value, 0);
  EXPECT_EQ((*m)[1].value, 0);  // all-zero times: no division by zero

  // Failing or empty cumulative times cost only the I/O-wait figure.
  stats_.cpu_percent = std::vector<double>{5};
  stats_.cpu_times = base::Error::New("no /proc/stat");
  m = Collect();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 1u);
  stats_.cpu_times = std::vector<platform::CPUTimes>{};
  EXPECT_EQ(Collect()->size(), 1u);

  // A failed utilisation query is returned unchanged with no metrics.
  stats_.cpu_percent = base::Error::New("context canceled");
  m = Collect();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "context canceled");
}

TEST(FitWindow, TheWindowFitsTheTimeLeft) {
  const base::MonoTime now{std::chrono::hours(1)};
  struct Case {
    std::optional<std::chrono::nanoseconds> left;  // none: no deadline
    std::chrono::nanoseconds want;
  } cases[] = {
      // clang-format off
      {std::nullopt, 1s},
      {30s, 1s},       // the 60 s default interval
      {1334ms, 1s},    // just fits
      {1s, 750ms},     // a 2 s interval
      {500ms, 375ms},  // a 1 s interval
      {0s, 0s},
      {-1s, 0s},       // the deadline has passed
      // clang-format on
  };
  for (const auto& c : cases) {
    std::optional<base::MonoTime> deadline;
    if (c.left) deadline = now + *c.left;
    EXPECT_EQ(FitWindow(1s, deadline, now), c.want) << (c.left ? c.left->count() : -1);
  }
}

// The cycle's deadline is on the real monotonic clock (a context ends at once when it is already
// past), so this collector reads the real clock; the fake figures answer without waiting.
TEST_F(CPUTest, MeasuresOverWhatFitsBeforeTheCycleDeadline) {
  stats_.cpu_percent = std::vector<double>{7};
  Collector c(stats_, base::SystemClock());
  base::OwnDeadline cycle =
      base::WithOwnDeadline(base::Context::Background(), base::SystemClock().Monotonic() + 500ms);
  auto m = c.Collect(cycle.ctx);
  cycle.cancel();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ((*m)[0].value, 7);
  ASSERT_EQ(stats_.cpu_windows.size(), 1u);
  EXPECT_LE(stats_.cpu_windows[0], 375ms);  // three quarters of what was left
  EXPECT_GT(stats_.cpu_windows[0], 0ms);
}

// At a 1-second interval the cycle's deadline is half a second: the usage figure must still
// come back (it used to be cut off by the deadline in every cycle).
TEST(CPUPlatform, AOneSecondIntervalCycleCarriesTheUsage) {
  auto registry = agent::NewRegistry();
  registry->Register(std::make_shared<Collector>());
  agent::Metrics m = registry->CollectAll(base::Context::Background(), agent::CollectDeadline(1s));
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].name, "cpu_usage_pct");
}

TEST(CPUPlatform, CancelledWindowReturnsTheContextError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto m = Collector().Collect(ctx);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), base::ErrCanceled());
}

}  // namespace
}  // namespace zelqora::collector::cpu
