#pragma once
// A resettable periodic ticker that holds at most one pending tick: ticks that fall due while
// the previous one has not been taken collapse into it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/duration.h"

namespace zelqora::agent {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // The next tick falls one new interval from now.
  virtual void Reset(base::Duration interval) = 0;
  virtual void Stop() = 0;
};

// Creates a ticker that calls `on_tick` once per interval (from its own thread). `on_tick` must
// not block.
using TickerFactory =
    std::function<std::unique_ptr<Ticker>(base::Duration interval, std::function<void()> on_tick)>;

std::unique_ptr<Ticker> NewSystemTicker(base::Duration interval, std::function<void()> on_tick);

}  // namespace zelqora::agent
