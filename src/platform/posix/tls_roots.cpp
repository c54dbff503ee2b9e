#include "platform/tls_roots.h"

#include "base/file.h"
#include "platform/paths.h"

namespace zelqora::platform {

namespace {

// Where Linux distributions keep their CA bundle, most common first.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, Fedora, Amazon Linux
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later, CentOS
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/ssl/cert.pem",                                  // Alpine
};

}  // namespace

std::optional<base::Result<std::string>> FirstCABundle(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (path.empty()) continue;
    auto pem = base::ReadFile(path);
    if (!pem.ok() && pem.error().Is(base::ErrNotExist())) continue;
    return pem;
  }
  return std::nullopt;
}

// The program is linked with its own OpenSSL, whose compiled-in certificate folder is the build
// machine's; so the bundle is looked up here, where each distribution keeps it, and handed to
// both libraries. SSL_CERT_FILE (OpenSSL's own variable) names another one.
std::optional<base::Result<std::string>> RootsForTLS() {
  std::vector<std::string> paths{Getenv("SSL_CERT_FILE")};
  paths.insert(paths.end(), std::begin(kBundles), std::end(kBundles));
  return FirstCABundle(paths);
}

}  // namespace zelqora::platform
