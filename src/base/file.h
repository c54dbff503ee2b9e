#pragma once
// Whole-file reads with the operating system's error kept as the cause.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace zelqora::base {

// The file's bytes. A missing file gives an error that Is(ErrNotExist()).
Result<std::string> ReadFile(const std::string& path);

// At most the first `max_bytes` of the file: for files that outsiders write, where a file of
// gigabytes must not be read into memory to find out it is not what was expected.
Result<std::string> ReadFileHead(const std::string& path, size_t max_bytes);

}  // namespace zelqora::base
