/*
 * Reads small /proc files whole and picks numbers out of their text. The two readers loop over
 * read() until it returns zero, and report failures as errors built from errno. The parsers never
 * touch the file system: they walk the text line by line, cut lines into views with SplitFields
 * and convert those views with ParseNumber, so the text must outlive the parse but not the result.
 */
#include "platform/linux/procfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/posix/unique_fd.h"

namespace zelqora::platform::procfs {

base::Result<std::string> ReadProcFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Error ReadProcFileInto(const char* path, std::string& out) {
  // Emptied before the open, so a failed open cannot leave the previous file's text behind.
  out.clear();
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno);
  // Straight into the string: no copy out of a buffer on the stack.
  size_t len = 0;
  // Growing to the existing capacity needs no allocation; 1024 is the floor for a fresh string.
  out.resize(std::max<size_t>(out.capacity(), 1024));
  for (;;) {
    // A full buffer must grow first: a read of zero bytes returns 0 and would pass for end of
    // file.
    if (len == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.clear();
      return base::Error::FromErrno(err);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  out.resize(len);
  return {};
}

// The fields are views into `line`, and entries of `out` past `*count` are left untouched.
// Splitting stops at `max` fields, dropping the rest: " 16000 kB" gives "16000" and "kB".
void SplitFields(std::string_view line, std::string_view* out, size_t max, size_t* count) {
  size_t n = 0;
  size_t i = 0;
  while (i < line.size() && n < max) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    out[n++] = line.substr(start, i - start);
  }
  *count = n;
}

std::optional<CPUTimes> ParseProcStatCPU(std::string_view text, double hz) {
  std::optional<CPUTimes> out;
  ForEachLine(text, [&](std::string_view line) {
    // The blank in "cpu " keeps out "cpu0". ForEachLine cannot be stopped early, so once `out` is
    // set the remaining lines fall through here.
    if (out || line.size() < 4 || line.substr(0, 4) != "cpu ") return;
    std::string_view f[12];
    size_t n = 0;
    SplitFields(line, f, 12, &n);
    // The label counts as f[0], hence 5 for four numbers.
    if (n < 5) return;  // at least user nice system idle
    // Columns that the line lacks stay 0.
    uint64_t v[8] = {};
    for (size_t i = 1; i < n && i <= 8; ++i) {
      // Leaves only the lambda, with `out` still unset, so one bad column rejects the whole line.
      if (!ParseNumber(f[i], v[i - 1])) return;
    }
    CPUTimes t;
    t.user = static_cast<double>(v[0]) / hz;
    t.nice = static_cast<double>(v[1]) / hz;
    t.system = static_cast<double>(v[2]) / hz;
    t.idle = static_cast<double>(v[3]) / hz;
    t.iowait = static_cast<double>(v[4]) / hz;
    t.irq = static_cast<double>(v[5]) / hz;
    t.softirq = static_cast<double>(v[6]) / hz;
    t.steal = static_cast<double>(v[7]) / hz;
    out = t;
  });
  return out;
}

Meminfo ParseMeminfo(std::string_view text) {
  Meminfo m;
  ForEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    std::string_view f[3];
    size_t n = 0;
    SplitFields(line.substr(colon + 1), f, 3, &n);
    uint64_t v;
    if (n < 1 || !ParseNumber(f[0], v)) return;
    // 16000 kB becomes 16384000 bytes; a value without the unit is kept as it is.
    if (n >= 2 && f[1] == "kB") v *= 1024;
    if (key == "MemTotal")
      m.mem_total = v;
    else if (key == "MemFree")
      m.mem_free = v;
    else if (key == "MemAvailable") {
      m.mem_available = v;
      // Tells a reported value of 0 from a missing line.
      m.has_available = true;
    } else if (key == "Buffers")
      m.buffers = v;
    else if (key == "Cached")
      m.cached = v;
    else if (key == "SwapTotal")
      m.swap_total = v;
    else if (key == "SwapFree")
      m.swap_free = v;
  });
  return m;
}

std::optional<uint64_t> ParseUptime(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && text[end] != ' ' && text[end] != '.' && text[end] != '\n') ++end;
  uint64_t v;
  // "12345.67" stops at the dot and gives 12345, dropping the fraction; `end` is 0 for empty text
  // or a leading separator.
  if (end == 0 || !ParseNumber(text.substr(0, end), v)) return std::nullopt;
  return v;
}

}  // namespace zelqora::platform::procfs
