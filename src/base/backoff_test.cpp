#include "base/backoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zelqora::base {
namespace {

using namespace std::chrono_literals;

constexpr Jitter kUpperHalf{1.0, 0.5};  // the stream client's reconnects
constexpr Jitter kAround{0.8, 1.2};     // the control plane's retries at start-up

TEST(Backoff, JitteredWaitsStayWithinTheirEnds) {
  struct Case {
    Duration delay;
    Jitter jitter;
    double u;
    Duration want;
  };
  const Case cases[] = {
      {1s, kUpperHalf, 0, 1s},                              // no draw: the whole delay
      {1s, kUpperHalf, 0.5, 750ms},                         //
      {1s, kUpperHalf, 0.99999999, 501ms},                  // never down to half
      {60s, kUpperHalf, 0.99999999, 30001ms},               //
      {60s, kUpperHalf, 1.5, 30s},                          // a broken source stays in bounds
      {60s, kUpperHalf, -1, 60s},                           //
      {60s, kUpperHalf, std::nan(""), 60s},                 //
      {300us, kUpperHalf, 0.5, 300us},                      // below a millisecond: not longer
      {5s, kAround, 0, 4s},                                 //
      {5s, kAround, 0.25, 4500ms},                          //
      {5s, kAround, 0.5, 5s},                               //
      {5s, kAround, 0.9999999999, 6s},                      // up to the millisecond, not past 1.2
      {Duration::max(), kUpperHalf, 0.5, Duration::max()},  // too long to scale: as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Jittered(c.delay, c.jitter, c.u), c.want)
        << FormatDuration(c.delay) << " u=" << c.u << " from " << c.jitter.at_zero;
  }
}

class Draws : public Random {
 public:
  explicit Draws(double u) : u_(u) {}
  double Unit() override { return u_; }

 private:
  double u_;
};

TEST(Backoff, DelaysDoubleToTheCeilingAndResetStartsOver) {
  Draws none(0);
  Backoff b(5s, 300s, kAround, none);
  std::vector<Duration> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(b.Next());
  // 0.8 of 5, 10, 20, ... 160, then the ceiling.
  const std::vector<Duration> want{4s, 8s, 16s, 32s, 64s, 128s, 240s, 240s};
  EXPECT_EQ(waits, want);
  b.Reset();
  EXPECT_EQ(b.Next(), 4s);

  // Near the largest duration the doubling does not wrap.
  Backoff huge(Duration::max() / 3, Duration::max(), Jitter{}, none);
  huge.Next();
  huge.Next();
  EXPECT_EQ(huge.delay(), Duration::max());
}

TEST(Backoff, TheProcessSourceDrawsInsideItsRange) {
  Random& r = ProcessRandom();
  double low = 1, high = 0;
  for (int i = 0; i < 10000; ++i) {
    const double u = r.Unit();
    ASSERT_GE(u, 0);
    ASSERT_LT(u, 1);
    low = std::min(low, u);
    high = std::max(high, u);
  }
  // Not stuck: 10000 draws cover most of the range.
  EXPECT_LT(low, 0.01);
  EXPECT_GT(high, 0.99);
}

}  // namespace
}  // namespace zelqora::base
