#pragma once
// Waits between attempts that keep failing, and the random numbers that spread them.
//
//   base::Backoff backoff(1s, 60s, base::Jitter{1.0, 0.5});   // the process's random source
//   while (failed) { sleep(backoff.Next()); ... }
//   backoff.Reset();   // after a success
//
// Each failure waits its delay scaled by a factor drawn between the jitter's two ends, and the
// delay doubles up to the ceiling, so that many agents that failed together come back apart.

#include "base/duration.h"
#include "base/mutex.h"

namespace zelqora::base {

// Uniform random numbers in [0, 1).
class Random {
 public:
  virtual ~Random() = default;
  virtual double Unit() = 0;
};
// A generator seeded unpredictably once per process, shared by every caller.
Random& ProcessRandom();

// The factor a wait gets from a draw u in [0, 1): `at_zero` for u = 0, moving evenly toward
// `at_one` as u grows.
struct Jitter {
  double at_zero = 1;
  double at_one = 1;
};

// `delay` scaled by the factor for `u`, rounded up to the millisecond but never past the delay
// times the larger end, so a ceiling on the delay (times that end) is a ceiling on the wait. A
// draw that is not a number or not above 0 counts as 0, one above 1 as 1; a delay too long to
// scale in milliseconds is returned as it is.
Duration Jittered(Duration delay, Jitter jitter, double u);

// Not safe for concurrent use: one per retrying task.
class Backoff {
 public:
  Backoff(Duration first, Duration ceiling, Jitter jitter, Random& random = ProcessRandom());

  // The wait after one more failure: the current delay, jittered. The delay then doubles, up to
  // the ceiling.
  Duration Next();
  // Back to the first delay.
  void Reset() { delay_ = first_; }
  Duration delay() const { return delay_; }

 private:
  const Duration first_;
  const Duration ceiling_;
  const Jitter jitter_;
  Random& random_;
  Duration delay_;
};

}  // namespace zelqora::base
