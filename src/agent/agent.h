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
  TickerFactory newTicker = NewSystemTicker;
  base::Duration sendTimeout = std::chrono::seconds(10);

 private:
  void collectAndPush(const base::Context& ctx);
  void walAppend(const Metrics& metrics);
  void drainWAL(const base::Context& ctx);
  void OnTick();

  config::Config cfg_;                  // guarded by cfgMu_
  mutable std::shared_mutex cfgMu_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<WAL> wal_;
  std::unique_ptr<Ticker> ticker_;      // guarded by tickerMu_
  std::mutex tickerMu_;

  // Wake-ups of the loop: one pending tick, one pending flush request.
  std::mutex eventsMu_;
  std::condition_variable eventsCv_;
  bool running_ = false;                // the flush queue exists; guarded by eventsMu_
  bool tickPending_ = false;            // guarded by eventsMu_
  bool flushPending_ = false;           // guarded by eventsMu_

  int64_t sendFailures_ = 0;            // loop thread only
  int64_t batchesSinceLog_ = 0;         // loop thread only
};

std::shared_ptr<Agent> New(config::Config cfg, std::shared_ptr<Registry> registry,
                           std::shared_ptr<Transport> transport, std::shared_ptr<WAL> wal);

// The groups of restart-only settings that differ between the running and a reloaded
// configuration, in a fixed order: identity, endpoints, credentials/security, collectors,
// process, wal, push_interval, logging.format.
std::vector<std::string> runtimeRestartFields(const config::Config& old_cfg,
                                              const config::Config& new_cfg);

// The collection deadline for an interval: half of it, at most 30 s, 10 s when not positive.
base::Duration CollectDeadline(base::Duration interval);

}  // namespace zelqora::agent
