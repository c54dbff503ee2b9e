#pragma once
// A host name's addresses, from the system's resolver.
//
//   auto addrs = platform::LookupHost("collector.example");   // {"192.0.2.7", "2001:db8::7"}

#include <string>
#include <vector>

#include "base/error.h"

namespace zelqora::platform {

// Every IPv4 and IPv6 address that getaddrinfo gives for `host`, as text, in its order. The
// error reads "lookup <host>: <resolver's message>".
base::Result<std::vector<std::string>> LookupHost(const std::string& host);

}  // namespace zelqora::platform
