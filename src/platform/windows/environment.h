#pragma once
// The Windows command-line reader behind ProgramArguments, apart so that tests can give it
// chosen lines.

#include <string>
#include <vector>

#include "base/error.h"

namespace zelqora::platform::windows {

// The elements of a UTF-16 command line after the first (the program), split the way
// CommandLineToArgvW splits, each converted exactly to UTF-8. An element that cannot be
// converted fails with its position ("command line: argument 2: ...").
base::Result<std::vector<std::string>> ArgumentsOf(const wchar_t* command_line);

}  // namespace zelqora::platform::windows
