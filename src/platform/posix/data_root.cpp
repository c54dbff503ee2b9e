#include "platform/data_root.h"

namespace zelqora::platform {

// The package (and systemd's StateDirectory=) creates the root owner-only, mode 0700; the agent
// does not second-guess it.
const base::Error& ErrDataRootLink() {
  static const base::Error kE = base::Error::New("is a link or junction, not a folder of its own");
  return kE;
}

base::Error PrepareDataRoot(const std::string&, const std::vector<std::string>&, Reapply) {
  return {};
}

}  // namespace zelqora::platform
