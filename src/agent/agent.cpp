/*
 * Runs the agent's loop on the thread that calls Run: collect from the registry, hand the list to
 * the transport, then sleep until a tick, a flush request, a moved ticker or the stop. Other
 * threads reach the loop through flags under events_mu_ and a notify on events_cv_. Configuration
 * and ticker have a mutex each, and no function here holds two of the three at once. When the
 * context ends, Run closes the transport, stops the ticker and returns the context's error.
 */
#include "agent/agent.h"

#include <chrono>
#include <functional>
#include <optional>

#include "base/log.h"

namespace zelqora::agent {

using namespace std::chrono_literals;

namespace {
// Stands in for a zero or negative interval when Run starts. The minimum below applies only in
// SetInterval, so a configured 1 s starts as 1 s, while SetInterval(1s) gives 5 s.
constexpr base::Duration kDefaultInterval = 60s;
constexpr base::Duration kMinInterval = 5s;
}  // namespace

std::shared_ptr<Agent> New(config::Config cfg, std::shared_ptr<Registry> registry,
                           std::shared_ptr<Transport> transport, AgentOptions opts) {
  return std::make_shared<Agent>(std::move(cfg), std::move(registry), std::move(transport), opts);
}

Agent::Agent(config::Config cfg, std::shared_ptr<Registry> registry,
             std::shared_ptr<Transport> transport, AgentOptions opts)
    : cfg_(std::move(cfg)),
      registry_(std::move(registry)),
      transport_(std::move(transport)),
      opts_(opts) {}

// The sign is checked after halving: 1ns / 2 truncates to 0 and so gets 10 s, while 90 s halves to
// 45 s and is cut to 30 s.
base::Duration CollectDeadline(base::Duration interval) {
  base::Duration d = interval / 2;
  if (d > 30s) return 30s;
  if (d <= base::Duration(0)) return 10s;
  return d;
}

config::Config Agent::ConfigSnapshot() const {
  base::MutexLock lock(cfg_mu_);
  return cfg_;
}

std::pair<base::Context, base::CancelFunc> Agent::SendContext(const base::Context& ctx) const {
  return base::WithDeadline(ctx, base::AddSaturated(opts_.clock->Monotonic(), opts_.send_timeout));
}

// Changes no flag, yet needs the lock: without it the notify could fall between the loop's check
// of ctx.Done() and its sleep, and be lost.
void Agent::WakeLoop() {
  base::MutexLock lock(events_mu_);
  events_cv_.NotifyAll();
}

void Agent::OnTick() {
  {
    base::MutexLock lock(events_mu_);
    tick_pending_ = true;
  }
  events_cv_.NotifyAll();
}

base::Error Agent::Run(const base::Context& ctx) {
  base::Duration interval = ConfigSnapshot().collect_interval;
  if (interval <= base::Duration(0)) interval = kDefaultInterval;
  {
    base::MutexLock lock(ticker_mu_);
    // This thread waits for the ticks itself where the factory allows: a tick then wakes no
    // other thread.
    ticker_ = opts_.tickers->NewWaitedTicker(interval);
    if (!ticker_) ticker_ = opts_.tickers->NewTicker(interval, [this] { OnTick(); });
  }
  {
    // Set before the first cycle, so a flush requested while that cycle runs is kept for the next
    // one.
    base::MutexLock lock(events_mu_);
    running_ = true;
  }
  // The wake-up may still run after Run returned and the agent went (RemoveOnDone does not wait
  // for a callback the cancelling thread has already taken): it holds the agent weakly. An
  // agent not owned by a shared_ptr must outlive the stop of its context.
  std::function<void()> wake_fn = [this] { WakeLoop(); };
  if (std::weak_ptr<Agent> weak = weak_from_this(); !weak.expired()) {
    wake_fn = [weak] {
      if (auto a = weak.lock()) a->WakeLoop();
    };
  }
  uint64_t wake = ctx.OnDone(std::move(wake_fn));

  CollectAndPush(ctx);
  for (;;) {
    std::optional<base::MonoTime> due;  // of a ticker this thread waits for
    {
      // Read anew on each pass, so a reset ticker's new time is used. A reset just after this read
      // sets ticker_moved_, which ends the wait below.
      base::MutexLock lock(ticker_mu_);
      if (ticker_) due = ticker_->Due();
    }
    bool tick_came = false;
    {
      base::MutexLock lock(events_mu_);
      auto ready = [&] {
        events_mu_.AssertHeld();
        return tick_pending_ || flush_pending_ || ticker_moved_ || ctx.Done();
      };
      bool woken = true;
      if (due) {
        woken = events_cv_.WaitUntil(lock, *due, ready);
      } else {
        events_cv_.Wait(lock, ready);
      }
      if (ctx.Done()) break;
      // A tick and a flush that are both ready make one cycle each; take one at a time.
      if (!woken) {
        // The due time passed with no event ready. Otherwise a flush goes first, and a pending
        // tick keeps its flag for the next pass.
        tick_came = true;
      } else if (flush_pending_) {
        flush_pending_ = false;
      } else if (tick_pending_) {
        tick_pending_ = false;
      } else {
        ticker_moved_ = false;
        continue;  // the ticker was reset: wait for its new time
      }
    }
    if (tick_came) {
      base::MutexLock lock(ticker_mu_);
      // SetInterval may have reset the ticker since the wait ended. If the tick is not taken, no
      // cycle runs and the due time is read again.
      if (!ticker_->Take(std::chrono::steady_clock::now())) continue;
    }
    CollectAndPush(ctx);
  }

  ctx.RemoveOnDone(wake);
  ZLOG("agent: shutting down");
  if (base::Error err = transport_->Close()) ZLOG("agent: transport close: {}", err);
  {
    base::MutexLock lock(ticker_mu_);
    if (ticker_) ticker_->Stop();
  }
  return ctx.Err();
}

// The ticker is reset before ticker_moved_ is set, so the woken loop reads the new time. Before
// Run there is no ticker, and only the stored interval changes, which Run then starts with.
void Agent::SetInterval(base::Duration interval) {
  if (interval < kMinInterval) interval = kMinInterval;
  {
    base::MutexLock lock(ticker_mu_);
    if (ticker_) ticker_->Reset(interval);
  }
  {
    base::MutexLock lock(events_mu_);
    ticker_moved_ = true;
  }
  events_cv_.NotifyAll();
  {
    base::MutexLock lock(cfg_mu_);
    cfg_.collect_interval = interval;
  }
  ZLOG("agent: collection interval changed to {}", interval);
}

void Agent::FlushNow() {
  {
    base::MutexLock lock(events_mu_);
    if (!running_) return;  // no queue yet: the request is dropped
    flush_pending_ = true;  // a request already pending absorbs this one
  }
  events_cv_.NotifyAll();
}

void Agent::CollectAndPush(const base::Context& ctx) {
  // One snapshot serves the whole cycle, so the collection deadline and the interval sent along
  // agree even if SetInterval runs meanwhile.
  config::Config cfg = ConfigSnapshot();
  Metrics metrics = registry_->CollectAll(ctx, CollectDeadline(cfg.collect_interval));
  if (metrics.empty()) {
    ZLOG("agent: no metrics collected");
    return;
  }
  auto [sctx, cancel] = SendContext(ctx);
  base::Error err = transport_->Send(sctx, metrics, cfg.collect_interval);
  cancel();
  if (err) {
    ++send_failures_;
    // Logs failures 1, 30, 60 and so on, so a long outage does not flood the log.
    if (send_failures_ == 1 || send_failures_ % 30 == 0) {
      ZLOG("agent: send error ({} consecutive): {}", send_failures_, err);
    }
    return;
  }
  if (send_failures_ > 0) {
    ZLOG("agent: send recovered after {} failures (sent {} metrics)", send_failures_,
         metrics.size());
    send_failures_ = 0;
    // The recovering send is not counted, so the next success is batch 1 and is logged again.
    batches_since_log_ = 0;
  } else {
    ++batches_since_log_;
    if (batches_since_log_ == 1 || batches_since_log_ % 360 == 0) {
      ZLOG("agent: sent {} metrics ({} batches since last log)", metrics.size(),
           batches_since_log_);
    }
  }
}

std::vector<std::string> Agent::ApplyRuntimeConfig(const config::Config& cfg) {
  // Only the interval and level are taken over below, so a restart-only difference is reported
  // again on each reload until the two agree.
  std::vector<std::string> groups = RuntimeRestartFields(ConfigSnapshot(), cfg);
  SetInterval(cfg.collect_interval);
  {
    base::MutexLock lock(cfg_mu_);
    cfg_.logging.level = cfg.logging.level;
  }
  return groups;
}

// A group is named once however many of its fields differ: a new agent_id and vm_id give one
// "identity". The collection interval and logging level are not compared, as they apply without a
// restart.
std::vector<std::string> RuntimeRestartFields(const config::Config& o, const config::Config& n) {
  std::vector<std::string> out;
  auto add = [&](bool differs, const char* name) {
    if (differs) out.emplace_back(name);
  };
  add(o.agent_id != n.agent_id || o.vm_id != n.vm_id || o.org_id != n.org_id ||
          o.region != n.region,
      "identity");
  add(o.collector_endpoint != n.collector_endpoint ||
          o.collector_endpoint_override != n.collector_endpoint_override ||
          o.cmp_api_url != n.cmp_api_url,
      "endpoints");
  add(o.refresh_token_file != n.refresh_token_file || o.insecure_dev != n.insecure_dev,
      "credentials/security");
  add(o.collectors != n.collectors, "collectors");
  add(o.process != n.process, "process");
  add(o.wal != n.wal, "wal");
  add(o.push_interval != n.push_interval, "push_interval");
  add(o.logging.format != n.logging.format, "logging.format");
  return out;
}

}  // namespace zelqora::agent
