#pragma once
// Small readers for /proc text files. The parsers are pure functions over the file's text, so
// tests feed them fixtures; a malformed line is skipped, never a crash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/stats.h"

namespace zelqora::platform::procfs {

// Reads a whole (small) file with plain system calls. /proc files report size 0, so this reads
// until end of file.
base::Result<std::string> ReadProcFile(const char* path);

// The aggregate "cpu" line of /proc/stat, converted from clock ticks to seconds.
std::optional<CPUTimes> ParseProcStatCPU(std::string_view text, double ticks_per_second);

struct Meminfo {
  uint64_t MemTotal = 0, MemFree = 0, MemAvailable = 0, Buffers = 0, Cached = 0;
  uint64_t SwapTotal = 0, SwapFree = 0;
  bool has_available = false;
};
// /proc/meminfo; values in bytes.
Meminfo ParseMeminfo(std::string_view text);

// The first number of /proc/uptime, in whole seconds.
std::optional<uint64_t> ParseUptime(std::string_view text);

// Splits on any run of blanks or tabs.
void SplitFields(std::string_view line, std::string_view* out, size_t max, size_t* count);

}  // namespace zelqora::platform::procfs
