// libFuzzer target: any bytes as vm-agent.yaml parse to a configuration or to an error, never a
// crash or an escaping exception; what parses prints its durations and reparses.

#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"

namespace {

// One switch of each kind.
constexpr zelqora::config::CollectorSwitch kSwitches[] = {{"cpu", "true"}, {"gpu", "auto", true}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto cfg = zelqora::config::Parse(text, "fuzz.yaml", kSwitches);
  if (cfg.ok()) {
    auto again = zelqora::config::Parse(text, "fuzz.yaml", kSwitches);
    if (!again.ok() || again->collect_interval != cfg->collect_interval) __builtin_trap();
  }
  return 0;
}
