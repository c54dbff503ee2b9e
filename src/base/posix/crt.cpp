/*
 * Opens files and converts between UTC calendar fields and time_t through the POSIX calls.
 */
#include "base/crt.h"

namespace zelqora::base {

std::FILE* OpenFile(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

void UtcTime(std::time_t t, std::tm* out) { gmtime_r(&t, out); }

std::time_t TimeFromUtc(std::tm* tm) { return timegm(tm); }

}  // namespace zelqora::base
