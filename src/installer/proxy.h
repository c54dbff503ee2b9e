#pragma once
// The proxy settings the Windows installer gives the service. A service does not see the proxy
// variables of an administrator's session: it gets its environment from the service manager,
// plus the entries of its own "Environment" value (REG_MULTI_SZ, one NAME=value per entry)
// under HKLM\SYSTEM\CurrentControlSet\Services\zelqora-vm-agent. The installer's HTTPS_PROXY,
// HTTP_PROXY and NO_PROXY properties become entries there; whatever else the value holds stays,
// across an upgrade too, which deletes the service and makes it again: the immediate action
// reads the value before the old version goes and hands its entries on with the proxies.
//
//   ProxyValues p{"http://proxy.corp:3128", "", ".corp,localhost"};
//   if (base::Error err = CheckProxy(p)) ...;                // before anything is written
//   data = EncodeEnvironment({p, entries_before});           // to the deferred action
//   auto d = DecodeEnvironment(data);
//   value = WithProxy(MergeEnvironment(entries_now, d->before), d->proxy);  // written back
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

// The service's Environment value is read up to this size (UTF-16, its closing NULs included);
// an administrator's value is a few entries.
inline constexpr size_t kMaxEnvironmentBytes = 64 * 1024;
// Those bytes as UTF-8 entries: at most three bytes for each UTF-16 unit, and at least one unit
// and its NUL for each entry.
inline constexpr size_t kMaxEnvironmentTextBytes = kMaxEnvironmentBytes / 2 * 3;
inline constexpr size_t kMaxEnvironmentEntries = kMaxEnvironmentBytes / 4;

// What the immediate action hands the deferred one: the proxy properties, and the entries the
// service's Environment value held before the installation changed anything.
struct EnvironmentData {
  ProxyValues proxy;
  std::vector<std::string> before;
};

// Entries that a REG_MULTI_SZ value can hold: none empty (that would end the list), none with a
// NUL, within the bounds above.
base::Error CheckEnvironmentEntries(const std::vector<std::string>& entries);

// One text that keeps every byte (installer/fields.h), and its reverse, which checks what it
// decodes; its length is bounded by kMaxEnvironmentDataBytes.
std::string EncodeEnvironment(const EnvironmentData& d);
base::Result<EnvironmentData> DecodeEnvironment(std::string_view text);
inline constexpr size_t kMaxEnvironmentDataBytes = 2 * kMaxProxyURLBytes + kMaxNoProxyBytes +
                                                   kMaxEnvironmentTextBytes +
                                                   6 * (3 + kMaxEnvironmentEntries);

// The value the installation ends with, before the proxies are set: the entries it holds now,
// then those of `before` whose variable (the name before "=", in any letter case; the whole
// entry when it has none) is not among them. An upgrade's new service starts with no value, so
// the entries an administrator set on the old one come back.
std::vector<std::string> MergeEnvironment(std::vector<std::string> now,
                                          const std::vector<std::string>& before);

// `entries` (NAME=value each) with every variable given set to its value: the first entry of
// that name (in any letter case) replaced, later ones dropped, or a new entry at the end when
// there was none. Variables not given and every other entry stay as they are.
std::vector<std::string> WithProxy(std::vector<std::string> entries, const ProxyValues& v);

}  // namespace zelqora::installer
