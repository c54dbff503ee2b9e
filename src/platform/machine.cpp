#include "platform/machine.h"

namespace zelqora::platform {

// A question for the compiler's target, the same on every operating system.
std::string_view ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
#error "unsupported processor architecture"
#endif
}

}  // namespace zelqora::platform
