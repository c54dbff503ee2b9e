#pragma once
// Pacer: spaces out a run of sends to a bounded rate, so that a write-ahead log that grew during
// a long outage reaches the collector as a steady trickle rather than in one burst.
//
//   Pacer pace(20, 20, clock, sleeper);        // 20 sends at once, then 20 a second
//   for (...) {
//     if (!pace.Wait(ctx)) return;             // ctx ended while waiting
//     send ...
//   }
//
// The wait happens before a send takes the stream's turn, so sends that are not paced (the live
// batches) get their turn between paced ones.

#include "base/clock.h"
#include "base/context.h"
#include "transport/seams.h"

namespace zelqora::transport {

class Pacer {
 public:
  // `per_second` of zero or less: no pacing at all. `burst` (at least 1) sends may go back to
  // back after a pause; the allowance refills at `per_second`.
  Pacer(double per_second, int burst, const base::Clock& clock, Sleeper& sleeper);

  // Waits until the next send may go; false when `ctx` ended first.
  bool Wait(const base::Context& ctx);

 private:
  const double per_second_;
  const double burst_;
  const base::Clock& clock_;
  Sleeper& sleeper_;
  double allowance_;  // sends that may go now, up to burst_
  base::MonoTime last_;
};

}  // namespace zelqora::transport
