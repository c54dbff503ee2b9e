#include "transport/credentials.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/loopback.h"

#ifdef _WIN32
#include "platform/windows/roots.h"
#endif

namespace zelqora::transport {

namespace {

base::Result<std::vector<std::string>> SystemLookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Error::New(std::string("lookup ") + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) {
      src = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      src = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

class GetAddrInfoResolver final : public HostResolver {
 public:
  base::Result<std::vector<std::string>> Lookup(const std::string& host) override {
    return SystemLookupHost(host);
  }
};

}  // namespace

HostResolver& SystemResolver() {
  // Built on the first call, thread-safely, and kept until exit, so callers may hold the
  // reference.
  static GetAddrInfoResolver resolver;
  return resolver;
}

base::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](const char* why) {
    return base::Error::New(std::string("address ") + std::string(hostport) + ": " + why);
  };
  size_t colon = hostport.rfind(':');
  // Returning here also covers an empty input, so hostport[0] below has a character to read.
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
    // For "[::1]:80" end is 4: j = 1 skips the opening bracket and k = 5 starts after the closing
    // one, so the checks below find only stray brackets.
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
  // An empty list must fail here: the loop below would check nothing and return true.
  if (!addrs || addrs->empty()) return false;
  for (const std::string& a : *addrs) {
    bool parsed = false;
    // One address that is not loopback, or does not parse as an IP, rejects the whole name.
    if (!platform::IsLoopbackIP(a, &parsed) || !parsed) return false;
  }
  return true;
}

Security ChooseSecurity(const config::Config& cfg, HostResolver& resolver) {
  // The flag is tested first, so without it no name is looked up.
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
#ifdef _WIN32
  // On Windows gRPC has no access to the machine's store: hand it the trusted roots.
  if (auto pem = platform::SystemRootsPEM(); pem.ok()) opts.pem_root_certs = std::move(*pem);
#endif
  return grpc::SslCredentials(opts);
}

}  // namespace zelqora::transport
