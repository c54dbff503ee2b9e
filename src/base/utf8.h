#pragma once
// Text that leaves the machine (process, interface, volume and GPU names) must be valid UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelqora::base {

// Decodes one UTF-8 sequence at the start of s. Returns the code point and its length in bytes;
// an invalid or truncated sequence gives {-1, 1}.
struct Rune {
  int32_t cp;
  size_t len;
};
Rune DecodeRune(std::string_view s);

bool IsValidUTF8(std::string_view s);

// s with every invalid byte sequence replaced by U+FFFD (one per invalid byte, as decoders
// that resynchronise byte by byte do). Valid input is returned unchanged.
std::string ToValidUTF8(std::string_view s);

}  // namespace zelqora::base
