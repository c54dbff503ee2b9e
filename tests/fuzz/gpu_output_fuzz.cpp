// libFuzzer target: any bytes as nvidia-smi output parse without crashing into whole GPUs only
// (ten metrics each), every label valid UTF-8 and every value a finite number.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "collector/gpu/gpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  auto ms = zelqora::collector::gpu::ParseOutput(out, {});
  if (ms.size() % 10 != 0) std::abort();
  for (const auto& m : ms) {
    if (!std::isfinite(m.value) || !m.labels || m.labels->size() != 4) std::abort();
    for (const auto& [k, v] : *m.labels) {
      if (!zelqora::base::IsValidUTF8(v)) std::abort();
    }
  }
  return 0;
}
