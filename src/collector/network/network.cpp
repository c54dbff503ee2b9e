/*
 * Turns the cumulative counters of each interface into per-second rates by comparing them with the
 * sample kept from the last successful call. A call reads the counters and the interface flags,
 * skips loopback, emits rates where an earlier sample exists and then the error totals, and
 * finally replaces the kept samples.
 */
#include "collector/network/network.h"

#include <unordered_map>

#include "platform/loopback.h"
#include "agent/metric_table.h"
#include "collector/rates.h"
#include "collector/stamp.h"
#include "platform/paths.h"

namespace zelqora::collector::network {

base::Result<agent::Metrics> Collector::Collect(const base::Context&) {
  namespace metric = agent::metric;
  const agent::Timestamp now = Stamp(clock_);
  const base::MonoTime taken = clock_.Monotonic();
  auto counters = stats_.NetIO();
  if (!counters.ok()) return counters.error();

  // A failed listing leaves loopback detection to the name "lo".
  std::unordered_map<std::string, std::vector<std::string>> flags;
  if (auto ifs = stats_.Interfaces(); ifs.ok()) {
    // If a name is listed twice, the later entry's flags win.
    for (auto& i : *ifs) flags[i.name] = std::move(i.flags);
  }
  static const std::vector<std::string> kNone;

  agent::Metrics out;
  // Taken after the platform reads and held to the end, so comparing with the old samples and
  // replacing them is one step for concurrent callers.
  base::MutexLock lock(mu_);
  std::map<std::string, NetSample> current;
  for (const auto& stat : *counters) {
    auto f = flags.find(stat.name);
    if (platform::IsLoopbackInterface(stat.name, f == flags.end() ? kNone : f->second)) continue;
    agent::Labels labels{{"iface", stat.name}};
    if (auto it = prev_.find(stat.name); it != prev_.end()) {
      double elapsed = base::Seconds(taken - it->second.taken);
      // Guards the division: with no time elapsed there are no rates, but the error totals still
      // go out.
      if (elapsed > 0) {
        const platform::NetIOCounters& old = it->second.stat;
        AppendRates(out,
                    {{metric::kNetRecvBps, stat.bytes_recv, old.bytes_recv},
                     {metric::kNetSentBps, stat.bytes_sent, old.bytes_sent},
                     {metric::kNetPacketsRecv, stat.packets_recv, old.packets_recv},
                     {metric::kNetPacketsSent, stat.packets_sent, old.packets_sent}},
                    elapsed, labels, now);
      }
    }
    out.push_back({metric::kNetErrorsIn, static_cast<double>(stat.errin), labels, now});
    out.push_back(
        {metric::kNetErrorsOut, static_cast<double>(stat.errout), std::move(labels), now});
    current[stat.name] = NetSample{stat, taken};
  }
  // Replacing the whole map forgets interfaces that vanished, so one that returns starts without
  // rates.
  prev_ = std::move(current);
  return out;
}

std::shared_ptr<Collector> New() { return std::make_shared<Collector>(); }

}  // namespace zelqora::collector::network
