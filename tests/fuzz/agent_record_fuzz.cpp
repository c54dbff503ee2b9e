// libFuzzer target: any bytes as one of the agent's own WAL records decode to metrics or to an
// error; what decodes and encodes again decodes to the same number of metrics.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto metrics = zelqora::agent::DecodeRecord(text);
  if (!metrics.ok()) return 0;
  auto encoded = zelqora::agent::EncodeRecord(*metrics);
  if (!encoded.ok()) return 0;  // a value JSON cannot carry is refused, not written
  auto again = zelqora::agent::DecodeRecord(*encoded);
  if (!again.ok() || again->size() != metrics->size()) __builtin_trap();
  return 0;
}
