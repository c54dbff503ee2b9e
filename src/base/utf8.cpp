/*
 * Converts between UTF-8 bytes, code points and UTF-16 units, one sequence at a time. DecodeRune
 * holds the validity rules; DecodeLastRune, IsValidUTF8 and ToValidUTF8 go through it and so agree
 * on what is invalid, while AppendRune does the encoding for UTF16ToUTF8. An invalid sequence has
 * length 1 rather than 0, so a loop that steps by the length keeps moving.
 */
#include "base/utf8.h"

namespace zelqora::base {

Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {-1, 1};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. C3 A9 gives
  // (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {-1, 1};
    return {static_cast<int32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {-1, 1};
    int32_t cp = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // The lead byte alone does not rule these out: E0 80 80 comes to 0 and ED A0 80 to 0xD800.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
    return {cp, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {-1, 1};
    int32_t cp = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return {-1, 1};
    return {cp, 4};
  }
  return {-1, 1};
}

Rune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {-1, 1};
  // Back to the byte that starts the last sequence: over at most three continuation bytes.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  Rune r = DecodeRune(s.substr(start));
  // The sequence must reach the end: for C3 A9 A9 the scan stops at C3, which decodes to two of
  // the three bytes.
  if (r.cp < 0 || start + r.len != s.size()) return {-1, 1};
  return r;
}

void AppendRune(std::string& out, int32_t cp) {
  if (cp < 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.cp < 0) return false;
    i += r.len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    if (r.cp < 0) {
      out += "\xEF\xBF\xBD";
      // One byte only, so that a valid character right after a broken lead byte is kept.
      i += 1;
    } else {
      out.append(s.substr(i, r.len));
      i += r.len;
    }
  }
  return out;
}

Result<std::string> UTF16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c < 0xD800 || c > 0xDFFF) {
      AppendRune(out, c);
    } else if (c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      AppendRune(out, 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      return Error::New("unpaired UTF-16 surrogate at unit " + std::to_string(i));
    }
  }
  return out;
}

}  // namespace zelqora::base
