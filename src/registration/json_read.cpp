#include "registration/json_read.h"

#include <limits>

namespace zelqora::registration {
namespace {

// "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ... - invalid
// string: missing closing quote; last read: '"abc'" becomes the same without the bracketed tag
// and without the last-read text, which may be part of a secret.
std::string CleanParseMessage(std::string msg) {
  if (!msg.empty() && msg.front() == '[') {
    if (size_t close = msg.find("] "); close != std::string::npos) msg.erase(0, close + 2);
  }
  if (size_t cut = msg.find("; last read:"); cut != std::string::npos) msg.erase(cut);
  return msg;
}

std::string TypeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();  // "object", "array", "string", "boolean", "null"
}

}  // namespace

base::Result<nlohmann::json> ParseObject(std::string_view text) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(CleanParseMessage(e.what()));
  }
  if (!v.is_object()) return base::Error::New("expected a JSON object, found " + TypeName(v));
  return v;
}

base::Error ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return base::Error::New("member \"" + std::string(key) + "\": expected string, found " +
                            TypeName(*it));
  }
  out = it->get<std::string>();
  return {};
}

base::Error ReadInt64(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  bool fits = it->is_number_integer() &&
              (!it->is_number_unsigned() ||
               it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!fits) {
    return base::Error::New("member \"" + std::string(key) +
                            "\": expected a 64-bit whole number, found " + TypeName(*it));
  }
  out = it->get<int64_t>();
  return {};
}

}  // namespace zelqora::registration
