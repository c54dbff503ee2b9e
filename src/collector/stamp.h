#pragma once
// The time stamp every collector puts on its metrics: the wall clock with the machine's UTC
// offset at that moment.

#include "agent/metric.h"
#include "base/clock.h"

namespace zelqora::collector {

inline agent::Timestamp Stamp(const base::Clock& clock) {
  base::WallTime t = clock.Now();
  return agent::Timestamp{t, agent::LocalOffset(t)};
}

}  // namespace zelqora::collector
