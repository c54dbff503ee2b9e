#pragma once
// Pure pieces of the Win32 process figures, apart from the calls so tests can check them with
// chosen numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelqora::platform::windows {

// The names Windows gives the two processes that have no image file.
std::optional<std::string> FixedProcessName(int32_t pid);

// The last element of a Windows path (either slash kind); the whole text when it has none.
std::string_view BaseName(std::string_view path);

// 100 × (kernel + user CPU time) / time since creation, every figure in 100-nanosecond ticks.
// 0 when the creation time is not in the past.
double WholeLifeCPUPercent(uint64_t kernel, uint64_t user, uint64_t created, uint64_t now);

// 100 × rss / total in 32-bit float; 0 when the total is unknown.
float MemoryPercent(uint64_t rss, uint64_t total);

}  // namespace zelqora::platform::windows
