/*
 * Packs texts as length-prefixed fields and unpacks them; the bytes inside a field are never
 * inspected, so colons are harmless.
 */
#include "installer/fields.h"

#include <charconv>

namespace zelqora::installer {

void AppendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

bool TakeField(std::string_view& text, std::string& field) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 5) return false;
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + colon, n);
  // The colon lies inside the text, so this subtraction cannot wrap.
  if (ec != std::errc() || end != text.data() + colon || n > text.size() - colon - 1) return false;
  field.assign(text.substr(colon + 1, n));
  text.remove_prefix(colon + 1 + n);
  return true;
}

}  // namespace zelqora::installer
