#include "transport/pacer.h"

#include <algorithm>
#include <cmath>

namespace zelqora::transport {

Pacer::Pacer(double per_second, int burst, const base::Clock& clock, Sleeper& sleeper)
    : per_second_(per_second),
      burst_(std::max(burst, 1)),
      clock_(clock),
      sleeper_(sleeper),
      allowance_(burst_),
      last_(clock.Monotonic()) {}

bool Pacer::Wait(const base::Context& ctx) {
  if (!(per_second_ > 0)) return !ctx.Done();
  for (;;) {
    if (ctx.Done()) return false;
    const base::MonoTime now = clock_.Monotonic();
    // A clock that stood still or went back adds nothing.
    if (now > last_) {
      allowance_ = std::min(burst_, allowance_ + base::Seconds(now - last_) * per_second_);
      last_ = now;
    }
    if (allowance_ >= 1) {
      allowance_ -= 1;
      return true;
    }
    // Until one whole send has accrued, to the microsecond (a thousandth of one given up to the
    // doubles' rounding; a wait that falls short is topped up) and never zero.
    // A rate so low that the wait would not fit is waited out an hour at a time.
    const double need = std::min((1 - allowance_) / per_second_, 3600.0);
    const auto wait = std::max<base::Duration>(
        std::chrono::microseconds(static_cast<int64_t>(std::ceil(need * 1e6 - 1e-3))),
        std::chrono::microseconds(1));
    if (!sleeper_.Sleep(ctx, wait)) return false;
  }
}

}  // namespace zelqora::transport
