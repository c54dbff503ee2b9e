// Network interfaces on Linux.
#include "platform/linux/net.h"

#include <dirent.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/utf8.h"
#include "platform/linux/procfs.h"

namespace zelqora::platform {

namespace procfs {

std::vector<NetIOCounters> ParseNetDev(std::string_view text) {
  std::vector<NetIOCounters> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The line is consumed before any check, so each `continue` below still moves on to the next
    // one. A last line without a newline takes all the remaining text.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    // "  eth0: rbytes rpackets rerrs rdrop rfifo rframe rcomp rmcast tbytes tpackets terrs ..."
    // Interface names never hold a colon, so the first one ends the name.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    if (name.empty() || name.find_first_of(" \t|") != std::string_view::npos) continue;
    std::string_view f[16];
    size_t n = 0;
    SplitFields(line.substr(colon + 1), f, std::size(f), &n);
    // SplitFields stops at 16 fields, so columns beyond those are ignored and only a short line is
    // dropped.
    if (n < std::size(f)) continue;
    uint64_t v[16];
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i) {
      auto [p, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), v[i]);
      // from_chars stops quietly at the first non-digit, so "12x" would pass as 12 without the end
      // check. A counter too large for 64 bits sets ec.
      ok = ec == std::errc() && p == f[i].data() + f[i].size();
    }
    if (!ok) continue;
    NetIOCounters c;
    c.name = base::ToValidUTF8(name);
    c.bytes_recv = v[0];
    c.packets_recv = v[1];
    c.errin = v[2];
    // Receive counters fill the first eight columns, so transmit starts at index 8: bytes 8,
    // packets 9, errors 10.
    c.bytes_sent = v[8];
    c.packets_sent = v[9];
    c.errout = v[10];
    out.push_back(std::move(c));
  }
  return out;
}

bool ParseIfFlags(std::string_view text, std::vector<std::string>* words) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // from_chars in base 16 takes no "0x" prefix: it would read the 0 and stop at the x. A bare "0x"
  // keeps its prefix and is rejected below for that reason.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  unsigned long flags = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), flags, 16);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return false;
  // Cleared only once the number is accepted, which is what leaves the caller's words alone on
  // failure.
  words->clear();
  // Each bit is tested alone and unlisted bits are ignored: 0x1003 is 0x1000 + 0x2 + 0x1, giving
  // up, broadcast, multicast.
  if (flags & IFF_UP) words->emplace_back("up");
  if (flags & IFF_BROADCAST) words->emplace_back("broadcast");
  if (flags & IFF_LOOPBACK) words->emplace_back("loopback");
  if (flags & IFF_POINTOPOINT) words->emplace_back("pointtopoint");
  if (flags & IFF_MULTICAST) words->emplace_back("multicast");
  return true;
}

}  // namespace procfs

base::Result<std::vector<NetIOCounters>> NetIO() {
  auto text = procfs::ReadProcFile("/proc/net/dev");
  if (!text.ok()) return base::Wrap("read /proc/net/dev", text.error());
  return procfs::ParseNetDev(*text);
}

base::Result<std::vector<NetInterface>> Interfaces() {
  DIR* d = ::opendir("/sys/class/net");
  if (!d) return base::Wrap("open /sys/class/net", base::Error::FromErrno(errno));
  std::vector<NetInterface> out;
  std::string path;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The path needs the raw directory name; the UTF-8 repair further down may change bytes, and
    // the changed name would not open.
    path.assign("/sys/class/net/").append(name).append("/flags");
    auto text = procfs::ReadProcFile(path.c_str());
    NetInterface ni;
    // An interface that went away between the listing and the read is left out.
    if (!text.ok() || !procfs::ParseIfFlags(*text, &ni.flags)) continue;
    ni.name = base::ToValidUTF8(name);
    out.push_back(std::move(ni));
  }
  ::closedir(d);
  // readdir promises no order, so sorting by name keeps the result steady between calls.
  std::sort(out.begin(), out.end(),
            [](const NetInterface& a, const NetInterface& b) { return a.name < b.name; });
  return out;
}

}  // namespace zelqora::platform
