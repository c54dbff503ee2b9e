#pragma once
// Quote writes a text in double quotes with quotes, backslashes and control characters escaped,
// the form log lines and error messages use for paths and names ("C:\\ProgramData").
// Printable Unicode stays as it is; bytes that are not valid UTF-8 are written as \xNN.

#include <string>
#include <string_view>

namespace zelqora::base {

std::string Quote(std::string_view s);

}  // namespace zelqora::base
