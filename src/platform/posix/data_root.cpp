#include "platform/data_root.h"

#include "base/quote.h"

namespace zelqora::platform {

// The package (and systemd's StateDirectory=) creates the root owner-only, mode 0700; the agent
// does not second-guess it.
base::Result<PreparedDataRoot> PrepareDataRoot(const std::string&,
                                               const std::vector<std::string>&) {
  return PreparedDataRoot{};
}

std::string DataRootAdvice(const std::string& root) {
  return "check who owns " + base::Quote(root) + " and start again";
}

}  // namespace zelqora::platform
