#include "collector/cpu/cpu.h"

#include <gtest/gtest.h>

#include "base/fake_clock.h"
#include "platform/fake_stats.h"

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

TEST(CPUPlatform, CancelledWindowReturnsTheContextError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto m = Collector().Collect(ctx);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), base::ErrCanceled());
}

}  // namespace
}  // namespace zelqora::collector::cpu
