#pragma once
// Per-process figures from /proc/PID/stat. The parser is a pure function over the file's text so
// tests can feed it fixtures; the Process handle built on it lives in process.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelqora::platform::procfs {

// The fields of /proc/PID/stat the agent uses. Times are in clock ticks, rss in pages.
struct ProcStat {
  int32_t pid = 0;
  std::string comm;    // as the kernel keeps it: at most 15 bytes, not necessarily UTF-8
  uint64_t flags = 0;  // PF_* bits
  uint64_t utime = 0;
  uint64_t stime = 0;
  uint64_t starttime = 0;  // ticks after boot
  int64_t rss = 0;         // pages
};

// Parses one /proc/PID/stat text. The command name sits in parentheses and may itself hold
// blanks and parentheses, so it runs to the last ')'. Nullopt for anything malformed.
std::optional<ProcStat> ParseProcPIDStat(std::string_view text);

// The kernel keeps only the first 15 bytes of a command name; a name of that length may have
// been cut.
inline constexpr size_t kCommMax = 15;

// Kernel threads run no executable: their comm is their whole name.
inline constexpr uint64_t kPFKthread = 0x00200000;

// The executable's base name for a process whose comm may have been cut: the base name of
// `candidate` (argv[0] from the command line, or the target of /proc/PID/exe) when it extends
// `comm`, else nullopt. A " (deleted)" suffix of an exe link is dropped first.
std::optional<std::string> ExtendComm(std::string_view comm, std::string_view candidate);

// 100 × cpu seconds / seconds alive; 0 when the process has not been alive for a measurable time
// (or the figures are inconsistent), never infinite.
double WholeLifeCPUPercent(uint64_t utime, uint64_t stime, uint64_t starttime, double ticks_per_sec,
                           double boot_seconds_now);

}  // namespace zelqora::platform::procfs
