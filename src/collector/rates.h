#pragma once
// Rates from cumulative counters, shared by the disk and network collectors. The elapsed time
// comes from the monotonic clock, so a step of the wall clock (time sync, a manual change)
// neither inflates nor suppresses a rate.

#include <cstdint>
#include <initializer_list>

#include "agent/metric.h"

namespace zelqora::collector {

struct Counter {
  const char* name;  // an agent::metric constant
  uint64_t now, before;
};

// Appends one per-second rate for each counter. A counter that went down was reset (device
// re-attached, interface re-created, counter wrapped) and gives no rate this time.
inline void AppendRates(agent::Metrics& out, std::initializer_list<Counter> counters,
                        double elapsed, const agent::Labels& labels, const agent::Timestamp& ts) {
  for (const auto& c : counters) {
    if (c.now < c.before) continue;
    out.push_back({c.name, static_cast<double>(c.now - c.before) / elapsed, labels, ts});
  }
}

}  // namespace zelqora::collector
