#pragma once
// Metric is one sample: what every collector produces and the transport consumes.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelqora::agent {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// An instant with nanosecond resolution and the UTC offset of the clock that read it.
struct Timestamp {
  SysTime time{};
  int32_t offset_seconds = 0;  // east of UTC
  bool IsZero() const { return time.time_since_epoch().count() == 0 && offset_seconds == 0; }
  bool operator==(const Timestamp&) const = default;
};

// The local wall clock with the machine's current UTC offset.
Timestamp Now();
// The wall time `t` (base::Clock::Now()) with the machine's UTC offset at `t`.
Timestamp LocalTimestamp(SysTime t);
// The offset of the local time zone at `t`, in seconds east of UTC.
int32_t LocalOffset(SysTime t);

using Labels = std::map<std::string, std::string>;

struct Metric {
  std::string name;
  double value = 0;
  std::optional<agent::Labels> labels;  // absent for metrics without dimensions
  agent::Timestamp timestamp;
  bool operator==(const Metric&) const = default;
};

using Metrics = std::vector<Metric>;

}  // namespace zelqora::agent
