#pragma once
// Rates from cumulative counters, shared by the disk and network collectors.

#include <chrono>
#include <cstdint>
#include <initializer_list>

#include "agent/metric.h"

namespace zelqora::collector {

// Whole seconds plus the remaining nanoseconds, so long spans keep their precision.
inline double Seconds(std::chrono::nanoseconds d) {
  auto sec = d.count() / 1'000'000'000;
  auto nsec = d.count() % 1'000'000'000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

struct Counter {
  const char* name;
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
