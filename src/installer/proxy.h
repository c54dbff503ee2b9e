#pragma once
// The proxy settings the Windows installer gives the service. A service does not see the proxy
// variables of an administrator's session: it gets its environment from the service manager,
// plus the entries of its own "Environment" value (REG_MULTI_SZ, one NAME=value per entry)
// under HKLM\SYSTEM\CurrentControlSet\Services\zelqora-vm-agent. The installer's HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY properties become entries there; whatever else the value holds stays.
//
//   ProxyValues p{"http://proxy.corp:3128", "", ".corp,localhost"};
//   if (base::Error err = CheckProxy(p)) ...;                // before anything is written
//   entries = WithProxy(std::move(entries), p);              // the value to write back
//
// The variables are named in upper case; Windows looks environment names up without regard to
// case, so gRPC (grpc_proxy, https_proxy, http_proxy, no_grpc_proxy, no_proxy) and libcurl
// (http_proxy, https_proxy, no_proxy, upper or lower case) find them either way.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelqora::installer {

struct ProxyValues {
  std::string https_proxy;  // empty: not given
  std::string http_proxy;   // empty: not given
  std::string no_proxy;     // empty: not given
};

inline constexpr size_t kMaxProxyURLBytes = 2048;
inline constexpr size_t kMaxNoProxyBytes = 4096;

// A proxy is "http://host[:port][/]": the one form that both gRPC (which takes only http
// proxies) and libcurl read. A user name or password is refused: the service's registry key is
// readable by every local user, and the installer's log shows the properties. NO_PROXY is a
// comma-separated list of host names, domains (".example.com"), addresses or "*", without
// blanks (gRPC does not trim them). Errors name the property and show at most 200 bytes of the
// value.
base::Error CheckProxy(const ProxyValues& v);

// The three values in one text for the installer's deferred action: joined by line feeds, which
// checked values never hold. DecodeProxy splits them again and checks them.
std::string EncodeProxy(const ProxyValues& v);
base::Result<ProxyValues> DecodeProxy(std::string_view text);

// `entries` (NAME=value each) with every variable given set to its value: the first entry of
// that name (in any letter case) replaced, later ones dropped, or a new entry at the end when
// there was none. Variables not given and every other entry stay as they are.
std::vector<std::string> WithProxy(std::vector<std::string> entries, const ProxyValues& v);

}  // namespace zelqora::installer
