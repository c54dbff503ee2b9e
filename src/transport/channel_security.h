#pragma once
// Which transport security the collector connection gets. TLS (1.2 or later, the system's
// trusted roots, server name from the target) always, except that insecure_dev may turn it off
// for an endpoint whose every address is loopback, so that plaintext never leaves the machine.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/security/credentials.h>

#include "base/error.h"
#include "config/config.h"
#include "transport/seams.h"

namespace zelqora::transport {

enum class Security { kPlaintext, kTLS };

// The choice TransportCredentials makes for `cfg`; a host name is resolved with `resolver`.
Security ChooseSecurity(const config::Config& cfg, HostResolver& resolver = SystemResolver());
std::shared_ptr<grpc::ChannelCredentials> TransportCredentials(
    const config::Config& cfg, HostResolver& resolver = SystemResolver());

// True only when `endpoint` is host:port and every address of host is a loopback address
// (127.0.0.0/8, ::1, or an IPv4-mapped 127.x.x.x). A host name is resolved with `resolver`.
bool ResolvedLoopbackHost(std::string_view endpoint, HostResolver& resolver = SystemResolver());

// Splits "host:port" and "[v6]:port" as the network layer does: no port, several colons
// outside brackets or a stray bracket is an error.
base::Error SplitHostPort(std::string_view endpoint, std::string* host, std::string* port);

}  // namespace zelqora::transport
