/*
 * Hands on the PEM roots from SystemRootsPEM, errors included, unchanged.
 */
#include "platform/tls_roots.h"

#include "platform/windows/roots.h"

namespace zelqora::platform {

std::optional<base::Result<std::string>> RootsForTLS() { return SystemRootsPEM(); }

}  // namespace zelqora::platform
