#include "collector/network/network.h"

#include <chrono>

#include "collector/rates.h"
#include <unordered_map>

#include "platform/paths.h"

namespace zelqora::collector::network {

std::function<agent::Timestamp()> nowFn = agent::Now;
std::function<base::Result<std::vector<platform::NetIOCounters>>()> ioCountersFn = platform::NetIO;
std::function<base::Result<std::vector<platform::NetInterface>>()> interfacesFn =
    platform::Interfaces;

base::Result<agent::Metrics> Collector::Collect(const base::Context&) {
  const agent::Timestamp now = nowFn();
  auto counters = ioCountersFn();
  if (!counters.ok()) return counters.error();

  // A failed listing leaves loopback detection to the name "lo".
  std::unordered_map<std::string, std::vector<std::string>> flags;
  if (auto ifs = interfacesFn(); ifs.ok()) {
    for (auto& i : *ifs) flags[i.Name] = std::move(i.Flags);
  }
  static const std::vector<std::string> kNone;

  agent::Metrics out;
  std::lock_guard<std::mutex> lock(mu);
  std::map<std::string, netSample> current;
  for (const auto& stat : *counters) {
    auto f = flags.find(stat.Name);
    if (platform::IsLoopback(stat.Name, f == flags.end() ? kNone : f->second)) continue;
    agent::Labels labels{{"iface", stat.Name}};
    if (auto it = prev.find(stat.Name); it != prev.end()) {
      double elapsed = Seconds(now.time - it->second.timestamp.time);
      if (elapsed > 0) {
        const platform::NetIOCounters& old = it->second.stat;
        AppendRates(out, {{"net_recv_bps", stat.BytesRecv, old.BytesRecv},
                     {"net_sent_bps", stat.BytesSent, old.BytesSent},
                     {"net_packets_recv", stat.PacketsRecv, old.PacketsRecv},
                     {"net_packets_sent", stat.PacketsSent, old.PacketsSent}}, elapsed, labels, now);
      }
    }
    out.push_back({"net_errors_in", static_cast<double>(stat.Errin), labels, now});
    out.push_back({"net_errors_out", static_cast<double>(stat.Errout), std::move(labels), now});
    current[stat.Name] = netSample{stat, now};
  }
  prev = std::move(current);
  return out;
}

std::shared_ptr<Collector> New() { return std::make_shared<Collector>(); }

}  // namespace zelqora::collector::network
