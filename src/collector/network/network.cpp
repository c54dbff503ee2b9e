#include "collector/network/network.h"

#include <chrono>

#include <unordered_map>
#include "collector/rates.h"

#include "platform/loopback.h"

namespace zelqora::collector::network {

std::function<agent::Timestamp()> now_fn = agent::Now;
std::function<base::Result<std::vector<platform::NetIOCounters>>()> io_counters_fn =
    platform::NetIO;
std::function<base::Result<std::vector<platform::NetInterface>>()> interfaces_fn =
    platform::Interfaces;

base::Result<agent::Metrics> Collector::Collect(const base::Context&) {
  const agent::Timestamp now = now_fn();
  auto counters = io_counters_fn();
  if (!counters.ok()) return counters.error();

  // A failed listing leaves loopback detection to the name "lo".
  std::unordered_map<std::string, std::vector<std::string>> flags;
  if (auto ifs = interfaces_fn(); ifs.ok()) {
    for (auto& i : *ifs) flags[i.name] = std::move(i.flags);
  }
  static const std::vector<std::string> kNone;

  agent::Metrics out;
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, NetSample> current;
  for (const auto& stat : *counters) {
    auto f = flags.find(stat.name);
    if (platform::IsLoopbackInterface(stat.name, f == flags.end() ? kNone : f->second)) continue;
    agent::Labels labels{{"iface", stat.name}};
    if (auto it = prev_.find(stat.name); it != prev_.end()) {
      double elapsed = Seconds(now.time - it->second.timestamp.time);
      if (elapsed > 0) {
        const platform::NetIOCounters& old = it->second.stat;
        AppendRates(out,
                    {{"net_recv_bps", stat.bytes_recv, old.bytes_recv},
                     {"net_sent_bps", stat.bytes_sent, old.bytes_sent},
                     {"net_packets_recv", stat.packets_recv, old.packets_recv},
                     {"net_packets_sent", stat.packets_sent, old.packets_sent}},
                    elapsed, labels, now);
      }
    }
    out.push_back({"net_errors_in", static_cast<double>(stat.errin), labels, now});
    out.push_back({"net_errors_out", static_cast<double>(stat.errout), std::move(labels), now});
    current[stat.name] = NetSample{stat, now};
  }
  prev_ = std::move(current);
  return out;
}

std::shared_ptr<Collector> New() { return std::make_shared<Collector>(); }

}  // namespace zelqora::collector::network
