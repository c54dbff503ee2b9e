#pragma once
// Text that leaves the machine (process, interface, volume and GPU names) must be valid UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::base {

// The one UTF-8 decoder and encoder of the program. Decoding is strict: overlong forms,
// surrogate halves and values past U+10FFFF are invalid.

// A decoded code point and its length in bytes; cp is -1 for an invalid or truncated sequence,
// whose length is then 1.
struct Rune {
  int32_t cp;
  size_t len;
};

// Decodes one UTF-8 sequence at the start of s. An empty s gives {-1, 1}.
Rune DecodeRune(std::string_view s);

// Decodes the UTF-8 sequence that ends s (at most 4 bytes back). Bytes that do not form one
// valid sequence reaching exactly the end give {-1, 1}. An empty s gives {-1, 1}.
Rune DecodeLastRune(std::string_view s);

// Appends the UTF-8 encoding of cp to out; a value that is not a Unicode scalar value (negative,
// a surrogate half, past U+10FFFF) is written as U+FFFD.
void AppendRune(std::string& out, int32_t cp);

bool IsValidUTF8(std::string_view s);

// s with every invalid byte sequence replaced by U+FFFD (one per invalid byte, as decoders
// that resynchronise byte by byte do). Valid input is returned unchanged.
std::string ToValidUTF8(std::string_view s);

// UTF-16 code units to UTF-8 without replacement: a high surrogate not followed by a low one, or
// a low one on its own, fails with "unpaired UTF-16 surrogate at unit N".
Result<std::string> UTF16ToUTF8(std::u16string_view s);

}  // namespace zelqora::base
