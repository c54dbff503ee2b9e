#pragma once
// Whole-file reads with the operating system's error kept as the cause.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::base {

// The file's bytes. A missing file gives an error that Is(ErrNotExist()).
Result<std::string> ReadFile(const std::string& path);

#ifndef _WIN32
// Writes all of `data` to a file descriptor, going on after short writes and interruptions.
Error WriteAll(int fd, std::string_view data);
#endif

}  // namespace zelqora::base
