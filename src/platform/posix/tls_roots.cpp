#include "platform/tls_roots.h"

namespace zelqora::platform {

// gRPC and libcurl read the system CA bundle (/etc/ssl/certs/ca-certificates.crt) themselves.
std::optional<base::Result<std::string>> RootsForTLS() { return std::nullopt; }

}  // namespace zelqora::platform
