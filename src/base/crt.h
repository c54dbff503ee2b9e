#pragma once
// The few C library calls that the POSIX C library and Windows' C runtime spell differently,
// each declared once here; CMake builds posix/crt.cpp or windows/crt.cpp.
//
//   std::FILE* f = base::OpenFile(path, "ab");
//   std::tm tm{};
//   base::UtcTime(secs, &tm);

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace zelqora::base {

// std::fopen for a path as the file system names it. Windows' narrow fopen would read the name
// in the ANSI code page, so there the wide call opens it. Null with errno set on failure.
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

// `t` broken down as a UTC calendar time (gmtime, thread-safe).
void UtcTime(std::time_t t, std::tm* out);

// The inverse of UtcTime (timegm): out-of-range fields are carried over as mktime does.
std::time_t TimeFromUtc(std::tm* tm);

}  // namespace zelqora::base
