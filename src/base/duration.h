#pragma once
// Durations as written in the configuration file and printed in log lines: "500ms", "5s",
// "1m30s", "1h0m0s", "7.5s". Parsing accepts a sign and a sequence of decimal numbers with
// optional fractions, each followed by one of the units ns, us (µs), ms, s, m, h; the single
// string "0" means zero. A number without a unit is an error.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::base {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace zelqora::base

template <>
struct fmt::formatter<std::chrono::nanoseconds> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(std::chrono::nanoseconds d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(zelqora::base::FormatDuration(d), ctx);
  }
};
