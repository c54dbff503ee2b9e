#pragma once
// A resettable periodic ticker that holds at most one pending tick: ticks that fall due while
// the previous one has not been taken collapse into it.

#include <functional>
#include <memory>

#include "base/duration.h"

namespace zelqora::agent {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // The next tick falls one new interval from now.
  virtual void Reset(base::Duration interval) = 0;
  virtual void Stop() = 0;
};

// Makes the agent loop's ticker.
class TickerFactory {
 public:
  virtual ~TickerFactory() = default;
  // A ticker that calls `on_tick` once per interval (from its own thread). `on_tick` must not
  // block.
  virtual std::unique_ptr<Ticker> NewTicker(base::Duration interval,
                                            std::function<void()> on_tick) = 0;
};

// Tickers on the machine's monotonic clock, fired by the process's timer thread
// (base/timer_thread.h).
TickerFactory& SystemTickers();

}  // namespace zelqora::agent
