/*
 * Uppercases one code point through the system's locale-independent mapping, as one or two UTF-16
 * units, and returns it unchanged when it is invalid or the mapping fails or changes length.
 */
#include "platform/unicode_case.h"

#include <windows.h>

namespace zelqora::platform {

int32_t UpperRune(int32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  wchar_t in[2];
  int n = 1;
  if (cp >= 0x10000) {
    // U+10428 has offset 0x428, which splits into 0xD801 and 0xDC28.
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  } else {
    in[0] = static_cast<wchar_t>(cp);
  }
  wchar_t out[2];
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in, n, out, 2, nullptr, nullptr, 0) !=
      n) {
    return cp;
  }
  if (n == 1) return (out[0] >= 0xD800 && out[0] <= 0xDFFF) ? cp : out[0];
  return 0x10000 + ((static_cast<int32_t>(out[0]) - 0xD800) << 10) +
         (static_cast<int32_t>(out[1]) - 0xDC00);
}

}  // namespace zelqora::platform
