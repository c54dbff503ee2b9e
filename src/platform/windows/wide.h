#pragma once
// UTF-8 <-> UTF-16 for the Win32 "W" calls. Everything the agent keeps is UTF-8; Windows hands
// out UTF-16 that may hold unpaired surrogates (file and process names are not checked by the
// system), so Narrow always yields valid UTF-8 with U+FFFD in their place.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::platform {

// UTF-8 to UTF-16. Invalid UTF-8 bytes become U+FFFD.
std::wstring Widen(std::string_view s);

// UTF-16 to valid UTF-8. Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view s);

// UTF-16 to UTF-8 without replacement: text with an unpaired surrogate fails. For text whose
// exact value matters (a path from the command line or the environment), where a replaced
// character would name a different file.
base::Result<std::string> NarrowExact(std::wstring_view s);

// A NUL-terminated UTF-16 buffer of at most `max` units (such as a fixed-size name field).
std::string NarrowZ(const wchar_t* s, size_t max);

}  // namespace zelqora::platform
