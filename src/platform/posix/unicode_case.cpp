/*
 * Upper-cases ASCII by arithmetic and the rest through its own C.UTF-8 locale, whatever locale the
 * process has set.
 */
#include "platform/unicode_case.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

namespace zelqora::platform {

int32_t UpperRune(int32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  static locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without that locale, non-ASCII characters stay as they are.
  if (utf8_locale == static_cast<locale_t>(0)) return cp;
  return static_cast<int32_t>(towupper_l(static_cast<wint_t>(cp), utf8_locale));
}

}  // namespace zelqora::platform
