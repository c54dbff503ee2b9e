#pragma once
// Pure pieces of the Win32 network figures.

#include <cstdint>
#include <string>
#include <vector>

namespace zelqora::platform::windows {

// The flag words of an interface, from its IANA interface type and whether it is up: "up" when
// operational, then what the medium offers ("broadcast", "loopback", "pointtopoint",
// "multicast"), in that order.
std::vector<std::string> InterfaceFlags(uint32_t if_type, bool up);

}  // namespace zelqora::platform::windows
