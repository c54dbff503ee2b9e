#pragma once
// Network interfaces on Linux: per-interface counters from /proc/net/dev and interface flags
// from /sys/class/net/NAME/flags. The parsers are pure functions over the files' text.

#include <string_view>
#include <vector>

#include "platform/stats.h"

namespace zelqora::platform::procfs {

// One entry per interface line of /proc/net/dev, in file order. The two header lines, lines
// without a colon and lines with fewer than the 16 counters or with counters that are not
// numbers are skipped. Names are made valid UTF-8.
std::vector<NetIOCounters> ParseNetDev(std::string_view text);

// The flag words for a /sys/class/net/NAME/flags text ("0x1003"), in the order up, broadcast,
// loopback, pointtopoint, multicast. False (words untouched) when the text is not a hexadecimal
// number.
bool ParseIfFlags(std::string_view text, std::vector<std::string>* words);

}  // namespace zelqora::platform::procfs
