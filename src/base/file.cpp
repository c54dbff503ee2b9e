#include "base/file.h"

#include <cerrno>
#include <cstdio>

#ifndef _WIN32
#include <unistd.h>
#endif
#ifdef _WIN32
#include <filesystem>
#endif

namespace zelqora::base {

Result<std::string> ReadFile(const std::string& path) {
#ifdef _WIN32
  // Paths are UTF-8; the narrow C calls would read them in the ANSI code page.
  std::wstring wide = std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
  std::FILE* f = _wfopen(wide.c_str(), L"rb");
#else
  std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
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

#ifndef _WIN32
Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
#endif

}  // namespace zelqora::base
