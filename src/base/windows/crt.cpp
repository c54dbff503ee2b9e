#include "base/crt.h"

#include <cstring>
#include <string>

namespace zelqora::base {

// Paths are wide on Windows; the mode is ASCII and widens letter by letter.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  std::wstring wide_mode(mode, mode + std::strlen(mode));
  return _wfopen(path.c_str(), wide_mode.c_str());
}

void UtcTime(std::time_t t, std::tm* out) { gmtime_s(out, &t); }

std::time_t TimeFromUtc(std::tm* tm) { return _mkgmtime(tm); }

}  // namespace zelqora::base
