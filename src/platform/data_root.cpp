// The data root's outcome in words, the same for the installer and the agent.
#include "platform/data_root.h"

#include "base/quote.h"

namespace zelqora::platform {

std::string DataRootSetAsideLine(const std::string& root, const PreparedDataRoot& p) {
  return "data root " + base::Quote(root) + " was not the agent's (" + p.reason +
         "): set aside as " + base::Quote(p.set_aside_as) +
         " with its contents, and a new one made";
}

std::string DataRootFailedLine(const base::Error& err) {
  return err.Message() +
         " (nothing was read from it or written to it); run the agent as SYSTEM or an "
         "administrator, close whatever holds files in it open, or move the folder away yourself "
         "(the agent then makes a new one), and start again";
}

}  // namespace zelqora::platform
