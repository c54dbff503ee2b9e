#pragma once
// Whether a host, an address or a network interface is this machine's loopback. Plaintext and
// credentials may go to a loopback peer only, so every such decision asks here.
//
//   platform::IsLoopbackHost("[::1]")              // true
//   platform::IsLoopbackIP("::ffff:127.0.0.2", &is_ip)  // true, is_ip true
//
// Loopback addresses are 127.0.0.0/8, ::1, and 127.0.0.0/8 written as an IPv4-mapped IPv6
// address (::ffff:127.x.y.z).

#include <string>
#include <string_view>
#include <vector>

namespace zelqora::platform {

// Whether `ip`, an IP address literal without brackets or zone, is a loopback address. `is_ip`
// (optional) tells whether `ip` parsed as an address at all; a host name gives false, false.
bool IsLoopbackIP(std::string_view ip, bool* is_ip = nullptr);

// Whether `host` names the loopback without a lookup: "localhost" in any letter case (not
// "localhost." nor names below it), or a loopback address literal, IPv6 with or without
// brackets ("[::1]" as URLs write it).
bool IsLoopbackHost(std::string_view host);

// Whether a network interface is the loopback interface: named exactly "lo", or one of its
// flag words is "loopback" in any letter case.
bool IsLoopbackInterface(std::string_view name, const std::vector<std::string>& flags);

}  // namespace zelqora::platform
