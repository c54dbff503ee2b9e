#pragma once
// The collection loop: collects once at start and then on every tick or flush request, hands
// the list to the transport, keeps a failed list in the write-ahead log as JSON, and after every
// good send resends what the log holds.
//
//   auto a = agent::New(cfg, registry, transport, wal);
//   a->Run(stop);   // returns the stop context's error
//
// Run, and everything a cycle does, happens on the calling thread. SetInterval, FlushNow,
// ConfigSnapshot and ApplyRuntimeConfig may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/registry.h"
#include "agent/ticker.h"
#include "agent/transport.h"
#include "agent/wal.h"
#include "config/config.h"

namespace zelqora::agent {

class Agent {
 public:
  Agent(config::Config cfg, std::shared_ptr<Registry> registry,
        std::shared_ptr<Transport> transport, std::shared_ptr<WAL> wal);

  base::Error Run(const base::Context& ctx);
  void SetInterval(base::Duration interval);
  void FlushNow();
  config::Config ConfigSnapshot() const;
  // Applies a reloaded configuration: the interval and the logging level; returns the groups
  // of settings that differ and need a restart.
  std::vector<std::string> ApplyRuntimeConfig(const config::Config& cfg);

  // Replaceable for tests: how the ticker is made, and the deadline of each send.
  TickerFactory new_ticker = NewSystemTicker;
  base::Duration send_timeout = std::chrono::seconds(10);

 private:
  void CollectAndPush(const base::Context& ctx);
  void WalAppend(const Metrics& metrics);
  void DrainWAL(const base::Context& ctx);
  void OnTick();

  config::Config cfg_;  // guarded by cfg_mu_
  mutable std::shared_mutex cfg_mu_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<WAL> wal_;
  std::unique_ptr<Ticker> ticker_;  // guarded by ticker_mu_
  std::mutex ticker_mu_;

  // Wake-ups of the loop: one pending tick, one pending flush request.
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  bool running_ = false;        // the flush queue exists; guarded by events_mu_
  bool tick_pending_ = false;   // guarded by events_mu_
  bool flush_pending_ = false;  // guarded by events_mu_

  int64_t send_failures_ = 0;      // loop thread only
  int64_t batches_since_log_ = 0;  // loop thread only
};

std::shared_ptr<Agent> New(config::Config cfg, std::shared_ptr<Registry> registry,
                           std::shared_ptr<Transport> transport, std::shared_ptr<WAL> wal);

// The groups of restart-only settings that differ between the running and a reloaded
// configuration, in a fixed order: identity, endpoints, credentials/security, collectors,
// process, wal, push_interval, logging.format.
std::vector<std::string> RuntimeRestartFields(const config::Config& old_cfg,
                                              const config::Config& new_cfg);

// The collection deadline for an interval: half of it, at most 30 s, 10 s when not positive.
base::Duration CollectDeadline(base::Duration interval);

}  // namespace zelqora::agent
