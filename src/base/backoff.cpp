/*
 * Computes growing, randomly spread waits between retries. Backoff holds the current delay and
 * passes it with a random draw to Jittered, which scales and bounds it without changing any state.
 */
#include "base/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace zelqora::base {

namespace {

class SeededRandom final : public Random {
 public:
  double Unit() override {
    // The generator is shared across the process and drawing changes its state, so draws are
    // serialized.
    MutexLock lock(mu_);
    return static_cast<double>(rng_() >> 11) * 0x1.0p-53;  // 53 random bits: [0, 1)
  }

 private:
  Mutex mu_;
  std::mt19937_64 rng_ ABSL_GUARDED_BY(mu_){std::random_device{}()};
};

}  // namespace

Random& ProcessRandom() {
  static SeededRandom* random = new SeededRandom();  // lives for the process
  return *random;
}

Duration Jittered(Duration delay, Jitter jitter, double u) {
  if (!(u > 0)) u = 0;  // also a NaN from a broken source
  u = std::min(u, 1.0);
  // With ends 1.0 and 0.5, a draw of 0.5 gives 0.75, so one second becomes 750 ms.
  const double factor = jitter.at_zero + (jitter.at_one - jitter.at_zero) * u;
  const double top = std::max(jitter.at_zero, jitter.at_one);
  using Millis = std::chrono::duration<double, std::milli>;
  const double ms = std::chrono::duration_cast<Millis>(delay).count() * factor;
  const double limit_ms = std::chrono::duration_cast<Millis>(delay).count() * top;
  const auto max_ms = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
  // Past what milliseconds can hold in nanoseconds the spread is pointless: keep the delay.
  if (!(ms < max_ms) || !(limit_ms < max_ms)) return delay;
  const Duration wait = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(ms)));
  // Rounding up can overshoot: 1.5 ms at factor 1 becomes 2 ms and is cut back to 1.5 ms. When top
  // is 1 the delay is used directly, avoiding rounding through a double.
  const Duration limit =
      top == 1 ? delay
               : std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(
                     static_cast<double>(delay.count()) * top));
  return std::min(wait, limit);
}

Backoff::Backoff(Duration first, Duration ceiling, Jitter jitter, Random& random)
    : first_(first), ceiling_(ceiling), jitter_(jitter), random_(random), delay_(first) {}

// From 1 s with a 60 s ceiling the delays run 1, 2, 4, 8, 16, 32, 60, since 32 is already above
// half the ceiling.
Duration Backoff::Next() {
  const Duration wait = Jittered(delay_, jitter_, random_.Unit());
  // Doubled without wrapping past the largest duration.
  delay_ = delay_ > ceiling_ / 2 ? ceiling_ : std::min(delay_ * 2, ceiling_);
  return wait;
}

}  // namespace zelqora::base
