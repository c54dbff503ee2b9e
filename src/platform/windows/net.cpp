// Network interfaces on Windows: the adapters Windows lists (GetAdaptersAddresses, named by their
// friendly name such as "Ethernet") with the counters of their row in GetIfTable2. The table
// alone also holds hidden filter and miniport rows that are not interfaces anyone would name.
#include "platform/windows/net.h"

#include <winsock2.h>
// after winsock2.h
#include <windows.h>
#include <ws2ipdef.h>
// after ws2ipdef.h
#include <iphlpapi.h>
#include <netioapi.h>

#include <map>
#include <memory>

#include "platform/stats.h"
#include "platform/windows/wide.h"
#include "platform/windows/winerror.h"

namespace zelqora::platform {

namespace windows {

std::vector<std::string> InterfaceFlags(uint32_t if_type, bool up) {
  std::vector<std::string> flags;
  if (up) flags.emplace_back("up");
  // Windows does not say what a link offers; the medium implies it.
  switch (if_type) {
    case IF_TYPE_ETHERNET_CSMACD:
    case IF_TYPE_ISO88025_TOKENRING:
    case IF_TYPE_IEEE80211:
    case IF_TYPE_IEEE1394:
      flags.insert(flags.end(), {"broadcast", "multicast"});
      break;
    case IF_TYPE_PPP:
    case IF_TYPE_TUNNEL:
      flags.insert(flags.end(), {"pointtopoint", "multicast"});
      break;
    case IF_TYPE_SOFTWARE_LOOPBACK:
      flags.insert(flags.end(), {"loopback", "multicast"});
      break;
    case IF_TYPE_ATM:
      flags.insert(flags.end(), {"broadcast", "pointtopoint", "multicast"});
      break;
    default:
      break;
  }
  return flags;
}

namespace {

struct Adapter {
  std::string name;
  uint64_t luid;
  uint32_t if_type;
  bool up;
};

base::Result<std::vector<Adapter>> ListAdapters() {
  const ULONG flags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::unique_ptr<char[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the size query and the call; a few rounds settle it.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf = std::make_unique<char[]>(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<Adapter>{};
  if (rc != NO_ERROR) return WinError(rc);
  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
    out.push_back({a->FriendlyName ? Narrow(a->FriendlyName) : std::string(), a->Luid.Value,
                   static_cast<uint32_t>(a->IfType), a->OperStatus == IfOperStatusUp});
  }
  return out;
}

}  // namespace

}  // namespace windows

base::Result<std::vector<NetIOCounters>> NetIO() {
  auto adapters = windows::ListAdapters();
  if (!adapters) return adapters.error();
  MIB_IF_TABLE2* table = nullptr;
  DWORD rc = GetIfTable2(&table);
  if (rc != NO_ERROR) return WinError(rc);
  std::map<uint64_t, const MIB_IF_ROW2*> rows;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    rows.emplace(table->Table[i].InterfaceLuid.Value, &table->Table[i]);
  }
  std::vector<NetIOCounters> out;
  out.reserve(adapters->size());
  for (const auto& a : *adapters) {
    auto it = rows.find(a.luid);
    if (it == rows.end()) continue;
    const MIB_IF_ROW2& r = *it->second;
    NetIOCounters c;
    c.name = a.name;
    c.bytes_recv = r.InOctets;
    c.bytes_sent = r.OutOctets;
    c.packets_recv = r.InUcastPkts + r.InNUcastPkts;
    c.packets_sent = r.OutUcastPkts + r.OutNUcastPkts;
    c.errin = r.InErrors;
    c.errout = r.OutErrors;
    out.push_back(std::move(c));
  }
  FreeMibTable(table);
  return out;
}

base::Result<std::vector<NetInterface>> Interfaces() {
  auto adapters = windows::ListAdapters();
  if (!adapters) return adapters.error();
  std::vector<NetInterface> out;
  out.reserve(adapters->size());
  for (const auto& a : *adapters) {
    out.push_back({a.name, windows::InterfaceFlags(a.if_type, a.up)});
  }
  return out;
}

}  // namespace zelqora::platform
