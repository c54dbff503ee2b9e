#pragma once
// One folder created by path, for callers that hold a std::filesystem::path (the log file's
// folder) rather than the UTF-8 text that platform::FileSystem takes.

#include <filesystem>

#include "base/error.h"

namespace zelqora::platform {

// Creates `dir`, whose parent must exist: mode 0750 on POSIX (less the umask), the parent's
// inherited access on Windows. A folder that exists already is no error; any other failure is
// the C library's errno.
base::Error MakeDir(const std::filesystem::path& dir);

}  // namespace zelqora::platform
