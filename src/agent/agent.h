#pragma once
// The collection loop: collects once at start and then on every tick or flush request and hands
// the list to the transport (which keeps what it cannot deliver).
//
//   auto a = agent::New(cfg, registry, transport);
//   a->Run(stop);   // returns the stop context's error
//
// The send deadlines are read on the monotonic clock of AgentOptions.
//
// Run, and everything a cycle does, happens on the calling thread. SetInterval, FlushNow,
// ConfigSnapshot and ApplyRuntimeConfig may be called from any thread.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/registry.h"
#include "agent/ticker.h"
#include "agent/transport.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "config/config.h"

namespace zelqora::agent {

// The seams and timings of the loop; unchanged fields are the production behaviour. The objects
// pointed to must outlive the agent.
struct AgentOptions {
  TickerFactory* tickers = &SystemTickers();
  // Monotonic time for the send deadlines. Contexts time out on the machine's steady clock, so a
  // fake clock here moves the deadlines the transport sees, not when they fire.
  const base::Clock* clock = &base::SystemClock();
  base::Duration send_timeout = std::chrono::seconds(10);
};

// Created with New (or otherwise owned by a std::shared_ptr): the stop's wake-up, which may run
// on the cancelling thread after Run has returned, holds the agent only weakly.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(config::Config cfg, std::shared_ptr<Registry> registry,
        std::shared_ptr<Transport> transport, AgentOptions opts = {});

  base::Error Run(const base::Context& ctx);
  void SetInterval(base::Duration interval);
  void FlushNow();
  config::Config ConfigSnapshot() const;
  // Applies a reloaded configuration: the interval and the logging level; returns the groups
  // of settings that differ and need a restart.
  std::vector<std::string> ApplyRuntimeConfig(const config::Config& cfg);

 private:
  void CollectAndPush(const base::Context& ctx);
  void OnTick();
  // Wakes the loop to look at the stop signal.
  void WakeLoop();
  // A context for one send, ending at the send deadline.
  std::pair<base::Context, base::CancelFunc> SendContext(const base::Context& ctx) const;

  mutable base::Mutex cfg_mu_;
  config::Config cfg_ ABSL_GUARDED_BY(cfg_mu_);
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Transport> transport_;
  const AgentOptions opts_;
  base::Mutex ticker_mu_;
  std::unique_ptr<Ticker> ticker_ ABSL_GUARDED_BY(ticker_mu_);

  // Wake-ups of the loop: one pending tick, one pending flush request.
  base::Mutex events_mu_;
  base::CondVar events_cv_;
  bool running_ ABSL_GUARDED_BY(events_mu_) = false;  // the flush queue exists
  bool tick_pending_ ABSL_GUARDED_BY(events_mu_) = false;
  bool flush_pending_ ABSL_GUARDED_BY(events_mu_) = false;
  // The ticker's schedule changed: a loop waiting for the tick looks at it again.
  bool ticker_moved_ ABSL_GUARDED_BY(events_mu_) = false;

  int64_t send_failures_ = 0;      // loop thread only
  int64_t batches_since_log_ = 0;  // loop thread only
};

std::shared_ptr<Agent> New(config::Config cfg, std::shared_ptr<Registry> registry,
                           std::shared_ptr<Transport> transport, AgentOptions opts = {});

// The groups of restart-only settings that differ between the running and a reloaded
// configuration, in a fixed order: identity, endpoints, credentials/security, collectors,
// process, wal, push_interval, logging.format.
std::vector<std::string> RuntimeRestartFields(const config::Config& old_cfg,
                                              const config::Config& new_cfg);

// The collection deadline for an interval: half of it, at most 30 s, 10 s when not positive.
base::Duration CollectDeadline(base::Duration interval);

}  // namespace zelqora::agent
