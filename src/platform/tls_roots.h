#pragma once
// Trusted root certificates for the TLS libraries (gRPC's, libcurl's) where they cannot find
// the machine's trust store by themselves.
//
// On Linux the program may run on another distribution than the one it was built on, and its
// statically linked OpenSSL knows only the build machine's folders; so the distribution's CA
// bundle is looked for where distributions keep it and passed in. Windows
// keeps its roots in the certificate store, which gRPC cannot read: there the store's roots are
// read (platform/windows/roots.h) and passed in.
//
//   if (auto roots = platform::RootsForTLS()) {
//     if (roots->ok()) opts.pem_root_certs = **roots;
//   }

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zelqora::platform {

// Nothing where the TLS libraries find the trusted roots themselves; otherwise the machine's
// trusted roots, PEM-encoded and concatenated, or the error that kept them from being read.
std::optional<base::Result<std::string>> RootsForTLS();

#ifndef _WIN32
// The contents of the first of `paths` that exists (empty entries skipped), the error of one
// that exists but cannot be read, or nothing when none exists.
std::optional<base::Result<std::string>> FirstCABundle(const std::vector<std::string>& paths);
#endif

}  // namespace zelqora::platform
