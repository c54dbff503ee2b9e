// libFuzzer target: any bytes as a control-plane answer or a state file go through the one JSON
// reader both use: an object or an error, and every field read is a string or an integer or an
// error, never a crash or an escaping exception.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "registration/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto obj = zelqora::registration::ParseObject(text);
  if (!obj.ok()) return 0;
  for (const char* key : {"agent_id", "access_token", "refresh_token", "vm_id", "region", "org_id",
                          "collector_endpoint", "registered_at"}) {
    std::string s;
    (void)zelqora::registration::ReadString(*obj, key, s);
  }
  int64_t n = 0;
  (void)zelqora::registration::ReadInt64(*obj, "expires_in_seconds", n);
  return 0;
}
