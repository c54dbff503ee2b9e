#include "platform/data_root.h"

namespace zelqora::platform {

// The package (and systemd's StateDirectory=) creates the root owner-only, mode 0700; the agent
// does not second-guess it.
base::Result<PreparedDataRoot> PrepareDataRoot(const std::string&,
                                               const std::vector<std::string>&) {
  return PreparedDataRoot{};
}

}  // namespace zelqora::platform
