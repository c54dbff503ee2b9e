/*
 * Classifies white space by code point and trims it from UTF-8 text one decoded sequence at a time
 * from each end, so a multi-byte blank goes whole or not at all.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace zelqora::base {

bool IsSpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.cp < 0 || !IsSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (r.cp < 0 || !IsSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

std::string LowerFirst(std::string s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  // A lone letter such as "A" has no second character to judge by and stays unchanged.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && lower(s[1])) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace zelqora::base
