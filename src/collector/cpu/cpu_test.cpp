#include "collector/cpu/cpu.h"

#include <gtest/gtest.h>

namespace zelqora::collector::cpu {
namespace {

class CPUTest : public ::testing::Test {
 protected:
  void TearDown() override {
    cpu_percent_fn = platform::CPUPercent;
    cpu_times_fn = platform::CPUTimesTotal;
  }
  void Fake(base::Result<std::vector<double>> pct,
            base::Result<std::vector<platform::CPUTimes>> t) {
    cpu_percent_fn = [pct](const base::Context&, std::chrono::nanoseconds) { return pct; };
    cpu_times_fn = [t] { return t; };
  }
};

TEST_F(CPUTest, UsageAndIowaitShare) {
  platform::CPUTimes t;
  t.user = 30;
  t.idle = 60;
  t.iowait = 10;
  Fake(std::vector<double>{42.5}, std::vector<platform::CPUTimes>{t});
  auto m = Collector().Collect(base::Context::Background());
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].name, "cpu_usage_pct");
  EXPECT_DOUBLE_EQ((*m)[0].value, 42.5);
  EXPECT_EQ((*m)[1].name, "cpu_iowait_pct");
  EXPECT_DOUBLE_EQ((*m)[1].value, 10.0);
  EXPECT_EQ((*m)[0].timestamp, (*m)[1].timestamp);
  EXPECT_FALSE((*m)[0].labels.has_value());
}

TEST_F(CPUTest, EdgeCases) {
  // Empty utilisation list reads 0 and the collector still computes I/O wait.
  Fake(std::vector<double>{}, std::vector<platform::CPUTimes>{platform::CPUTimes{}});
  auto m = Collector().Collect(base::Context::Background());
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].value, 0);
  EXPECT_EQ((*m)[1].value, 0);  // all-zero times: no division by zero

  // Failing or empty cumulative times cost only the I/O-wait figure.
  Fake(std::vector<double>{5}, base::Error::New("no /proc/stat"));
  m = Collector().Collect(base::Context::Background());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 1u);
  Fake(std::vector<double>{5}, std::vector<platform::CPUTimes>{});
  EXPECT_EQ(Collector().Collect(base::Context::Background())->size(), 1u);

  // A failed utilisation query is returned unchanged with no metrics.
  Fake(base::Error::New("context canceled"), std::vector<platform::CPUTimes>{});
  m = Collector().Collect(base::Context::Background());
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
