#include "base/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "base/crt.h"

namespace zelqora::base {

Result<std::string> ReadFileHead(const std::string& path, size_t max_bytes) {
  // Paths are UTF-8; on Windows the narrow C calls would read them in the ANSI code page.
  std::FILE* f = OpenFile(std::filesystem::path(std::u8string(path.begin(), path.end())), "rb");
  if (!f) return Error::FromErrno(errno);
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    const size_t want = std::min(sizeof buf, max_bytes - out.size());
    size_t n = std::fread(buf, 1, want, f);
    out.append(buf, n);
    if (n < want) {
      if (std::ferror(f)) {
        int e = errno != 0 ? errno : EIO;
        std::fclose(f);
        return Error::FromErrno(e);
      }
      break;
    }
  }
  std::fclose(f);
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFileHead(path, std::numeric_limits<size_t>::max());
}

}  // namespace zelqora::base
