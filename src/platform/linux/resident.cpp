/*
 * Asks the kernel to page out the parts of this program's own file that are mapped without write
 * access. ReleaseProgramPages resolves the executable's path, reads the process's memory map, has
 * ReadOnlyMappingsOf pick the ranges backed by that path, and advises each range. The filter works
 * on text alone, so it also runs on fixture maps.
 */
#include "platform/linux/resident.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/linux/procfs.h"

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21  // Linux 5.4
#endif

namespace zelqora::platform {

std::vector<AddressRange> ReadOnlyMappingsOf(std::string_view maps, std::string_view path) {
  std::vector<AddressRange> out;
  procfs::ForEachLine(maps, [&](std::string_view line) {
    // start-end perms offset dev inode path (the path may hold blanks; it runs to the end)
    std::string_view f[5];
    size_t n = 0;
    procfs::SplitFields(line, f, std::size(f), &n);
    if (n < 5) return;
    // The path begins after the fifth field, located by its distance from the start of the line,
    // because taking a sixth field would cut "/opt/my agent/x" at the blank.
    size_t at = static_cast<size_t>(f[4].data() - line.data()) + f[4].size();
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos || line.substr(at) != path) return;
    // The second permission character is the write flag: "r-xp" passes, "rw-p" does not.
    if (f[1].size() < 2 || f[1][1] == 'w') return;
    size_t dash = f[0].find('-');
    if (dash == std::string_view::npos) return;
    uintptr_t start = 0, end = 0;
    auto a = std::from_chars(f[0].data(), f[0].data() + dash, start, 16);
    auto b = std::from_chars(f[0].data() + dash + 1, f[0].data() + f[0].size(), end, 16);
    // An end at or below the start must be dropped here, since the unsigned subtraction below
    // would wrap to a huge size.
    if (a.ec != std::errc() || b.ec != std::errc() || end <= start) return;
    out.push_back({start, static_cast<size_t>(end - start)});
  });
  return out;
}

base::Result<size_t> ReleaseProgramPages() {
  char exe[4096];
  // readlink writes no terminating NUL, so the path is used with its length from here on.
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof exe) {
    return base::Wrap("readlink /proc/self/exe", base::Error::FromErrno(errno));
  }
  auto maps = procfs::ReadProcFile("/proc/self/maps");
  if (!maps.ok()) return base::Wrap("read /proc/self/maps", maps.error());
  size_t advised = 0;
  base::Error last;
  for (const AddressRange& r :
       ReadOnlyMappingsOf(*maps, std::string_view(exe, static_cast<size_t>(len)))) {
    if (::madvise(reinterpret_cast<void*>(r.start), r.size, MADV_PAGEOUT) == 0) {
      ++advised;
    } else {
      // A refused range does not stop the others; this error is returned only when no range was
      // accepted.
      last = base::Wrap("madvise", base::Error::FromErrno(errno));
    }
  }
  if (advised == 0) {
    if (last) return last;
    return base::Error::New("no read-only mapping of " +
                            std::string(exe, static_cast<size_t>(len)));
  }
  return advised;
}

}  // namespace zelqora::platform
