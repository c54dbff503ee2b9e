// Machine-wide figures: the arithmetic with chosen numbers, and the real readers for figures a
// running system must show.
#include "platform/windows/host.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/stats.h"

namespace zelqora::platform {
namespace {

using namespace std::chrono_literals;

TEST(WindowsHostTest, SystemTimesTakeIdleOutOfKernel) {
  // 100-ns ticks: idle 30 s, kernel 50 s (of which 30 idle), user 15 s.
  CPUTimes t = windows::SystemTimes(300'000'000, 500'000'000, 150'000'000);
  EXPECT_DOUBLE_EQ(t.idle, 30);
  EXPECT_DOUBLE_EQ(t.system, 20);
  EXPECT_DOUBLE_EQ(t.user, 15);
  EXPECT_DOUBLE_EQ(t.iowait, 0);
  EXPECT_DOUBLE_EQ(t.Total(), 65);
  EXPECT_DOUBLE_EQ(t.Busy(), 35);
  // A kernel figure below idle (never seen, but counters are sampled separately) is not negative.
  EXPECT_DOUBLE_EQ(windows::SystemTimes(10, 5, 0).system, 0);
}

TEST(WindowsHostTest, BusyPercent) {
  auto times = [](double user, double system, double idle) {
    CPUTimes t;
    t.user = user;
    t.system = system;
    t.idle = idle;
    return t;
  };
  struct Case {
    CPUTimes a, b;
    double want;
  } cases[] = {
      {times(10, 10, 80), times(15, 15, 90), 50},  // 10 busy of 20
      {times(10, 10, 80), times(10, 10, 100), 0},  // idle only
      {times(10, 10, 80), times(30, 20, 80), 100},
      {times(10, 10, 80), times(10, 10, 80), 0},    // nothing moved
      {times(10, 10, 80), times(5, 5, 90), 0},      // counters went back
      {times(10, 10, 80), times(12, 10, 78), 100},  // busy grew, total did not
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(windows::BusyPercent(c.a, c.b), c.want);
  }
}

TEST(WindowsHostTest, SwapFromCommit) {
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    uint64_t total_phys, avail_phys, commit_limit, commit_avail;
    uint64_t want_total, want_used;
    double want_pct;
  } cases[] = {
      // 8 GiB RAM, 6 in use; 12 GiB commit limit (4 GiB paging file), 7 committed: 1 GiB of the
      // commit charge does not fit in the RAM in use.
      {8 * kGiB, 2 * kGiB, 12 * kGiB, 5 * kGiB, 4 * kGiB, 1 * kGiB, 25},
      // Everything fits in RAM: the paging file is unused.
      {8 * kGiB, 4 * kGiB, 12 * kGiB, 9 * kGiB, 4 * kGiB, 0, 0},
      // No paging file at all.
      {8 * kGiB, 2 * kGiB, 8 * kGiB, 1 * kGiB, 0, 0, 0},
      // A commit charge beyond the paging file is capped at its size.
      {8 * kGiB, 0, 10 * kGiB, 0, 2 * kGiB, 2 * kGiB, 100},
  };
  for (const auto& c : cases) {
    SwapMemory s =
        windows::SwapFromCommit(c.total_phys, c.avail_phys, c.commit_limit, c.commit_avail);
    EXPECT_EQ(s.total, c.want_total);
    EXPECT_EQ(s.used, c.want_used);
    EXPECT_DOUBLE_EQ(s.used_percent, c.want_pct);
  }
}

TEST(WindowsHostTest, LiveFiguresArePlausible) {
  auto mem = VirtualMemoryStat();
  ASSERT_TRUE(mem.ok()) << mem.error().Message();
  EXPECT_GT(mem->total, 0u);
  EXPECT_LE(mem->available, mem->total);
  EXPECT_EQ(mem->used + mem->available, mem->total);
  EXPECT_GE(mem->used_percent, 0);
  EXPECT_LE(mem->used_percent, 100);

  auto swap = SwapMemoryStat();
  ASSERT_TRUE(swap.ok()) << swap.error().Message();
  EXPECT_LE(swap->used, swap->total);

  auto up = Uptime();
  ASSERT_TRUE(up.ok());
  EXPECT_GT(*up, 0u);

  auto times = CPUTimesTotal();
  ASSERT_TRUE(times.ok()) << times.error().Message();
  ASSERT_EQ(times->size(), 1u);
  EXPECT_GT((*times)[0].Total(), 0);
  EXPECT_GE((*times)[0].Busy(), 0);
}

TEST(WindowsHostTest, CPUPercentOverAnIntervalAndCancelled) {
  auto pct = CPUPercent(base::Context::Background(), 50ms);
  ASSERT_TRUE(pct.ok()) << pct.error().Message();
  ASSERT_EQ(pct->size(), 1u);
  EXPECT_GE((*pct)[0], 0);
  EXPECT_LE((*pct)[0], 100);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto start = std::chrono::steady_clock::now();
  auto cancelled = CPUPercent(ctx, 1h);
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace zelqora::platform
