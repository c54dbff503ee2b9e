#pragma once
// A resettable periodic ticker that holds at most one pending tick: ticks that fall due while
// the previous one has not been taken collapse into it.

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/duration.h"

namespace zelqora::agent {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // The next tick falls one new interval from now.
  virtual void Reset(base::Duration interval) = 0;
  virtual void Stop() = 0;
  // For a ticker its owner waits for (TickerFactory::NewWaitedTicker): when the next tick falls
  // due, on the machine's steady clock; none once stopped. None for a ticker that calls back.
  virtual std::optional<base::MonoTime> Due() const { return std::nullopt; }
  // Takes the tick due at `now`, if one is: the next falls one interval after it, or one
  // interval from `now` when that has passed as well (the ticks missed collapse into this one).
  // False when none is due yet.
  virtual bool Take(base::MonoTime /*now*/) { return false; }
};

// Makes the agent loop's ticker.
class TickerFactory {
 public:
  virtual ~TickerFactory() = default;
  // A ticker that calls `on_tick` once per interval (from its own thread). `on_tick` must not
  // block.
  virtual std::unique_ptr<Ticker> NewTicker(base::Duration interval,
                                            std::function<void()> on_tick) = 0;
  // A ticker that calls nothing: its owner waits until Due() on a wait of its own and then takes
  // the tick, so that no other thread wakes for it. Null where the factory only makes tickers
  // that call back (the owner then uses NewTicker). Its calls are serialised by the owner.
  virtual std::unique_ptr<Ticker> NewWaitedTicker(base::Duration /*interval*/) { return nullptr; }
};

// Tickers on the machine's monotonic clock, fired by the process's timer thread
// (base/timer_thread.h), or waited for by their owner.
TickerFactory& SystemTickers();

}  // namespace zelqora::agent
