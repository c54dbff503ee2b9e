#pragma once
// Decoding of the JSON this module reads (the state file, API answers) with error texts that
// never quote the input: the input holds tokens, and the JSON library's own messages end with
// the text it read last.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zelqora::registration {

// One JSON object. Any other value, or text that is not JSON, is an error.
base::Result<nlohmann::json> ParseObject(std::string_view text);

// Reads member `key` into `out` when it is a string; a missing or null member leaves `out`
// empty; any other type is an error.
base::Error ReadString(const nlohmann::json& obj, const char* key, std::string& out);

// The same for a whole number that fits 64 signed bits.
base::Error ReadInt64(const nlohmann::json& obj, const char* key, int64_t& out);

}  // namespace zelqora::registration
