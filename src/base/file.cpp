#include "base/file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/crt.h"

namespace zelqora::base {

Result<std::string> ReadFile(const std::string& path) {
  // Paths are UTF-8; on Windows the narrow C calls would read them in the ANSI code page.
  std::FILE* f = OpenFile(std::filesystem::path(std::u8string(path.begin(), path.end())), "rb");
  if (!f) return Error::FromErrno(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    if (n < sizeof buf) {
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

}  // namespace zelqora::base
