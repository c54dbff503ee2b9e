#pragma once
// Whole-file reads with the operating system's error kept as the cause.

#include <string>

#include "base/error.h"

namespace zelqora::base {

// The file's bytes. A missing file gives an error that Is(ErrNotExist()).
Result<std::string> ReadFile(const std::string& path);

}  // namespace zelqora::base
