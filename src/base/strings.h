#pragma once
// Small text helpers shared by every module.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelqora::base {

// Whether the code point is white space as Unicode defines it: the ASCII blanks and controls
// \t \n \v \f \r and space, U+0085, U+00A0 and the separators of category Z.
bool IsSpace(int32_t cp);

// `s` without leading and trailing white space (IsSpace). The scan stops at a byte sequence
// that is not valid UTF-8, so such bytes and whatever lies beyond them stay.
std::string_view TrimSpace(std::string_view s);

// `s` with its first letter in lower case when the second is a lower-case letter too, so that
// sentences from other libraries read like this program's own messages while acronyms stay:
// "Killed" -> "killed", "SSL connect error" and "I/O possible" unchanged. ASCII only.
std::string LowerFirst(std::string s);

}  // namespace zelqora::base
