/*
 * Turns arbitrary bytes into one double-quoted, single-line text. The loop decodes a rune at a
 * time and either copies it, writes a short escape, or falls back to a numeric escape whose width
 * depends on the code point.
 */
#include "base/quote.h"

#include "base/utf8.h"

namespace zelqora::base {

namespace {
constexpr char kHex[] = "0123456789abcdef";

bool IsPrintable(int32_t cp) {
  // Control characters, the DEL/C1 range and the separators that would break a line read as
  // text; everything else is shown as it is.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    // A negative code point marks invalid UTF-8. Only one byte is consumed, so decoding resumes at
    // the very next one.
    if (r.cp < 0) {
      // Without the unsigned cast, 0xFF could be negative and index before kHex; as 255 it gives f
      // and f.
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      i += 1;
      continue;
    }
    int32_t cp = r.cp;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(i, r.len));
        } else if (cp < 0x80) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          // The longest form, \U with eight digits, takes 10 characters plus the terminator.
          char buf[12];
          if (cp <= 0xFFFF) {
            snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          } else {
            snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          }
          out += buf;
        }
    }
    i += r.len;
  }
  out += '"';
  return out;
}

}  // namespace zelqora::base
