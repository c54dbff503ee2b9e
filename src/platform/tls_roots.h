#pragma once
// Trusted root certificates for the TLS libraries (gRPC's, libcurl's) where they cannot find
// the machine's trust store by themselves.
//
// On Linux both read the system CA bundle on their own, and nothing is handed over. Windows
// keeps its roots in the certificate store, which gRPC cannot read: there the store's roots are
// read (platform/windows/roots.h) and passed in.
//
//   if (auto roots = platform::RootsForTLS()) {
//     if (roots->ok()) opts.pem_root_certs = **roots;
//   }

#include <optional>
#include <string>

#include "base/error.h"

namespace zelqora::platform {

// Nothing where the TLS libraries find the trusted roots themselves; otherwise the machine's
// trusted roots, PEM-encoded and concatenated, or the error that kept them from being read.
std::optional<base::Result<std::string>> RootsForTLS();

}  // namespace zelqora::platform
