#pragma once
// Small readers for /proc text files. The parsers are pure functions over the file's text, so
// tests feed them fixtures; a malformed line is skipped, never a crash.

#include <algorithm>
#include <charconv>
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
// The same into `out`, whose capacity is used again: a loop over many files allocates once.
base::Error ReadProcFileInto(const char* path, std::string& out);

// Writes "/proc/PID/LEAF" into `buf` (NUL-terminated) and returns it. Once per process and cycle,
// where snprintf's formatting costs about as much as the open itself.
template <size_t N>
const char* PIDPath(char (&buf)[N], int32_t pid, std::string_view leaf) {
  static_assert(N >= 32, "room for /proc/, a pid and a short leaf");
  constexpr std::string_view kProc = "/proc/";
  char* p = std::copy(kProc.begin(), kProc.end(), buf);
  p = std::to_chars(p, buf + N, pid).ptr;
  const size_t room = static_cast<size_t>(buf + N - p) - 2;  // '/' and the NUL
  if (leaf.size() > room) leaf = leaf.substr(0, room);
  *p++ = '/';
  p = std::copy(leaf.begin(), leaf.end(), p);
  *p = '\0';
  return buf;
}

// The aggregate "cpu" line of /proc/stat, converted from clock ticks to seconds.
std::optional<CPUTimes> ParseProcStatCPU(std::string_view text, double ticks_per_second);

struct Meminfo {
  uint64_t mem_total = 0, mem_free = 0, mem_available = 0, buffers = 0, cached = 0;
  uint64_t swap_total = 0, swap_free = 0;
  bool has_available = false;
};
// /proc/meminfo; values in bytes.
Meminfo ParseMeminfo(std::string_view text);

// The first number of /proc/uptime, in whole seconds.
std::optional<uint64_t> ParseUptime(std::string_view text);

// A whole decimal number that fills `s` exactly (no sign for unsigned types, no blanks).
template <class T>
bool ParseNumber(std::string_view s, T& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Calls f with each line of text, without its line feed.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Splits on any run of blanks or tabs.
void SplitFields(std::string_view line, std::string_view* out, size_t max, size_t* count);

}  // namespace zelqora::platform::procfs
