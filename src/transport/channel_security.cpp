#include "transport/channel_security.h"

#include <cstring>

#include "platform/lookup_host.h"
#include "platform/loopback.h"
#include "platform/paths.h"
#include "platform/tls_roots.h"

namespace zelqora::transport {

namespace {

class GetAddrInfoResolver final : public HostResolver {
 public:
  base::Result<std::vector<std::string>> Lookup(const std::string& host) override {
    return platform::LookupHost(host);
  }
};

}  // namespace

HostResolver& SystemResolver() {
  static GetAddrInfoResolver resolver;
  return resolver;
}

base::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](const char* why) {
    return base::Error::New(std::string("address ") + std::string(hostport) + ": " + why);
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;  // no '[' before j and no ']' before k may follow
  std::string_view h;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos)
    return fail("unexpected ']' in address");
  *host = std::string(h);
  *port = std::string(hostport.substr(colon + 1));
  return {};
}

bool ResolvedLoopbackHost(std::string_view endpoint, HostResolver& resolver) {
  std::string host, port;
  if (SplitHostPort(endpoint, &host, &port) || host.empty()) return false;
  bool is_ip = false;
  bool loopback = platform::IsLoopbackIP(host, &is_ip);
  if (is_ip) return loopback;
  auto addrs = resolver.Lookup(host);
  if (!addrs || addrs->empty()) return false;
  for (const std::string& a : *addrs) {
    bool parsed = false;
    if (!platform::IsLoopbackIP(a, &parsed) || !parsed) return false;
  }
  return true;
}

Security ChooseSecurity(const config::Config& cfg, HostResolver& resolver) {
  if (cfg.insecure_dev && ResolvedLoopbackHost(cfg.collector_endpoint, resolver)) {
    return Security::kPlaintext;
  }
  return Security::kTLS;
}

std::shared_ptr<grpc::ChannelCredentials> TransportCredentials(const config::Config& cfg,
                                                               HostResolver& resolver) {
  if (ChooseSecurity(cfg, resolver) == Security::kPlaintext)
    return grpc::InsecureChannelCredentials();
  // gRPC's TLS negotiates 1.2 or 1.3 only, and with no roots given it uses the system's trust
  // store; the server name is the host part of the target.
  grpc::SslCredentialsOptions opts;
  // gRPC is handed the trusted roots: on Windows the certificate store's, which gRPC cannot
  // read; on Linux the distribution's bundle, unless a roots file is named in gRPC's own
  // variable, which gRPC then reads.
#ifndef _WIN32
  const bool grpc_reads_its_own = !platform::Getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH").empty();
#else
  const bool grpc_reads_its_own = false;
#endif
  if (!grpc_reads_its_own) {
    if (auto pem = platform::RootsForTLS(); pem && pem->ok()) {
      opts.pem_root_certs = std::move(**pem);
    }
  }
  return grpc::SslCredentials(opts);
}

}  // namespace zelqora::transport
