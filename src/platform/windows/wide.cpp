#include "platform/windows/wide.h"

#include <windows.h>

#include "base/utf8.h"

namespace zelqora::platform {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  // MultiByteToWideChar already maps invalid bytes to U+FFFD; the cleaning keeps the rule the
  // same as the rest of the agent (one U+FFFD per bad byte).
  std::string valid = base::ToValidUTF8(s);
  int n = MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  // Without WC_ERR_INVALID_CHARS the conversion replaces unpaired surrogates with U+FFFD.
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  // Belt and braces: whatever the system's converter did, nothing invalid leaves this layer.
  return base::ToValidUTF8(out);
}

base::Result<std::string> NarrowExact(std::wstring_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const wchar_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      ++i;  // a pair
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return base::Error::New("unpaired UTF-16 surrogate at unit " + std::to_string(i));
    }
  }
  return Narrow(s);
}

std::string NarrowZ(const wchar_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != L'\0') ++n;
  return Narrow(std::wstring_view(s, n));
}

}  // namespace zelqora::platform
