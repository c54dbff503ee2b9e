#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zelqora::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> fired{0};
  child.OnDone([&] { fired++; });
  uint64_t removed = child.OnDone([&] { fired += 100; });
  child.RemoveOnDone(removed);
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrCanceled());
  EXPECT_EQ(fired.load(), 1);
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(fired.load(), 1);
  cancel_child();
}

TEST(Context, DerivedFromEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), ErrCanceled());
  bool ran = false;
  child.OnDone([&] { ran = true; });
  EXPECT_TRUE(ran);
  c2();
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded());
  // A child keeps the earlier deadline of its parent.
  auto [outer, c1] = WithTimeout(Context::Background(), 1h);
  auto [inner, c2] = WithTimeout(outer, 2h);
  ASSERT_TRUE(inner.Deadline().has_value());
  EXPECT_EQ(*inner.Deadline(), *outer.Deadline());
  cancel();
  c1();
  c2();
}

// The timer thread is woken only for a deadline before the one it waits for; a wait left over
// from a cancelled deadline must neither hide an earlier deadline nor end a later one early.
TEST(Context, DeadlinesFireWhateverTheTimerWaitsFor) {
  auto [far, cancel_far] = WithTimeout(Context::Background(), 1h);
  auto [near, cancel_near] = WithTimeout(Context::Background(), 30ms);
  near.Wait();
  EXPECT_EQ(near.Err(), ErrDeadlineExceeded());
  // The thread now waits for a deadline that is cancelled; a later one comes after it.
  auto [stale, cancel_stale] = WithTimeout(Context::Background(), 20ms);
  cancel_stale();
  const auto start = std::chrono::steady_clock::now();
  auto [later, cancel_later] = WithTimeout(Context::Background(), 60ms);
  later.Wait();
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_FALSE(far.Done());
  cancel_far();
  cancel_near();
  cancel_later();
}

// A deadline its maker fires: reported, never in the timer's queue, ended by expire (or by the
// parent, or by cancel) with the matching error.
TEST(Context, OwnDeadlineIsFiredByItsMaker) {
  const MonoTime far = std::chrono::steady_clock::now() + 30min;
  const size_t before = PendingDeadlines(far);
  const MonoTime at = std::chrono::steady_clock::now() + 1h;
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    OwnDeadline own = WithOwnDeadline(parent, at);
    ASSERT_TRUE(own.ctx.Deadline().has_value());
    EXPECT_EQ(*own.ctx.Deadline(), at);
    EXPECT_EQ(PendingDeadlines(far), before);
    EXPECT_FALSE(own.ctx.Done());
    if (how == 0) own.expire();
    if (how == 1) cancel_parent();
    if (how == 2) own.cancel();
    EXPECT_TRUE(own.ctx.Done());
    EXPECT_EQ(own.ctx.Err(), how == 0 ? ErrDeadlineExceeded() : ErrCanceled());
    own.expire();  // a second end changes nothing
    EXPECT_EQ(own.ctx.Err(), how == 0 ? ErrDeadlineExceeded() : ErrCanceled());
    cancel_parent();
  }
  // One already past ends at once.
  OwnDeadline past = WithOwnDeadline(Context::Background(), std::chrono::steady_clock::now());
  EXPECT_EQ(past.ctx.Err(), ErrDeadlineExceeded());
}

// A cycle derives a context with a deadline per task and cancels it when the task is done; the
// timer thread must not keep those entries (and wake for each) until the deadlines pass.
TEST(Context, CancelledDeadlinesLeaveTheTimer) {
  // Only deadlines this far away count: shorter ones of other tests may pass meanwhile.
  const MonoTime far = std::chrono::steady_clock::now() + 30min;
  const size_t before = PendingDeadlines(far);
  std::vector<Context> contexts;
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 50; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h + std::chrono::seconds(i));
    contexts.push_back(ctx);
    cancels.push_back(cancel);
  }
  // A child ended by its parent's cancellation leaves as well.
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 2h);
  auto [child, cancel_child] = WithTimeout(parent, 3h);
  EXPECT_EQ(PendingDeadlines(far), before + 52);
  for (auto& c : cancels) c();
  cancel_parent();
  EXPECT_EQ(PendingDeadlines(far), before);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(contexts[0].Err(), ErrCanceled());
  cancel_child();

  // So does one that is released without being cancelled.
  { auto dropped = WithTimeout(Context::Background(), 4h); }
  EXPECT_EQ(PendingDeadlines(far), before);
}

// A timeout too large to add to the clock's time is a deadline that never comes, not one
// in the past.
TEST(Context, HugeTimeoutSaturates) {
  for (std::chrono::nanoseconds d :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - 1ns,
        std::chrono::nanoseconds(std::chrono::milliseconds(9223372036854))}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    EXPECT_FALSE(ctx.Done());
    ASSERT_TRUE(ctx.Deadline().has_value());
    EXPECT_GT(*ctx.Deadline(), std::chrono::steady_clock::now() + 24h);
    EXPECT_FALSE(ctx.WaitFor(1ms));
    EXPECT_FALSE(ctx.Err());
    cancel();
    EXPECT_EQ(ctx.Err(), ErrCanceled());
  }
  const MonoTime t = std::chrono::steady_clock::now();
  EXPECT_EQ(AddSaturated(t, std::chrono::nanoseconds::max()), MonoTime::max());
  EXPECT_EQ(AddSaturated(MonoTime::max() - 1s, 2s), MonoTime::max());
  EXPECT_EQ(AddSaturated(MonoTime::min() + 1s, -2s), MonoTime::min());
  EXPECT_EQ(AddSaturated(t, 5s), t + 5s);
  EXPECT_EQ(AddSaturated(t, -5s), t - 5s);
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(1h));
  t.join();
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_TRUE(Context::Background().Err().ok());
}

}  // namespace
}  // namespace zelqora::base
