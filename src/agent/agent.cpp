#include "agent/agent.h"

#include "agent/record.h"
#include "base/log.h"

namespace zelqora::agent {

using namespace std::chrono_literals;

namespace {
constexpr base::Duration kDefaultInterval = 60s;
constexpr base::Duration kMinInterval = 5s;
}  // namespace

std::shared_ptr<Agent> New(config::Config cfg, std::shared_ptr<Registry> registry,
                           std::shared_ptr<Transport> transport, std::shared_ptr<WAL> wal) {
  return std::make_shared<Agent>(std::move(cfg), std::move(registry), std::move(transport),
                                 std::move(wal));
}

Agent::Agent(config::Config cfg, std::shared_ptr<Registry> registry,
             std::shared_ptr<Transport> transport, std::shared_ptr<WAL> wal)
    : cfg_(std::move(cfg)),
      registry_(std::move(registry)),
      transport_(std::move(transport)),
      wal_(std::move(wal)) {}

base::Duration CollectDeadline(base::Duration interval) {
  base::Duration d = interval / 2;
  if (d > 30s) return 30s;
  if (d <= base::Duration(0)) return 10s;
  return d;
}

config::Config Agent::ConfigSnapshot() const {
  std::shared_lock<std::shared_mutex> lock(cfgMu_);
  return cfg_;
}

void Agent::OnTick() {
  {
    std::lock_guard<std::mutex> lock(eventsMu_);
    tickPending_ = true;
  }
  eventsCv_.notify_all();
}

base::Error Agent::Run(const base::Context& ctx) {
  base::Duration interval = ConfigSnapshot().CollectInterval;
  if (interval <= base::Duration(0)) interval = kDefaultInterval;
  {
    std::lock_guard<std::mutex> lock(tickerMu_);
    ticker_ = newTicker(interval, [this] { OnTick(); });
  }
  {
    std::lock_guard<std::mutex> lock(eventsMu_);
    running_ = true;
  }
  uint64_t wake = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(eventsMu_);
    eventsCv_.notify_all();
  });

  collectAndPush(ctx);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(eventsMu_);
      eventsCv_.wait(lock, [&] { return tickPending_ || flushPending_ || ctx.Done(); });
      if (ctx.Done()) break;
      // A tick and a flush that are both ready make one cycle each; take one at a time.
      if (flushPending_) {
        flushPending_ = false;
      } else {
        tickPending_ = false;
      }
    }
    collectAndPush(ctx);
  }

  ctx.RemoveOnDone(wake);
  ZLOG("agent: shutting down");
  if (base::Error err = transport_->Close()) ZLOG("agent: transport close: {}", err);
  {
    std::lock_guard<std::mutex> lock(tickerMu_);
    if (ticker_) ticker_->Stop();
  }
  return ctx.Err();
}

void Agent::SetInterval(base::Duration interval) {
  if (interval < kMinInterval) interval = kMinInterval;
  {
    std::lock_guard<std::mutex> lock(tickerMu_);
    if (ticker_) ticker_->Reset(interval);
  }
  {
    std::unique_lock<std::shared_mutex> lock(cfgMu_);
    cfg_.CollectInterval = interval;
  }
  ZLOG("agent: collection interval changed to {}", interval);
}

void Agent::FlushNow() {
  {
    std::lock_guard<std::mutex> lock(eventsMu_);
    if (!running_) return;  // no queue yet: the request is dropped
    flushPending_ = true;   // a request already pending absorbs this one
  }
  eventsCv_.notify_all();
}

void Agent::collectAndPush(const base::Context& ctx) {
  config::Config cfg = ConfigSnapshot();
  Metrics metrics = registry_->CollectAll(ctx, CollectDeadline(cfg.CollectInterval));
  if (metrics.empty()) {
    ZLOG("agent: no metrics collected");
    return;
  }
  auto [sctx, cancel] = base::WithTimeout(ctx, sendTimeout);
  base::Error err = transport_->Send(sctx, metrics);
  if (err) {
    cancel();
    ++sendFailures_;
    if (sendFailures_ == 1 || sendFailures_ % 30 == 0) {
      ZLOG("agent: send error ({} consecutive): {}", sendFailures_, err);
    }
    walAppend(metrics);
    return;
  }
  if (sendFailures_ > 0) {
    ZLOG("agent: send recovered after {} failures (sent {} metrics)", sendFailures_,
         metrics.size());
    sendFailures_ = 0;
    batchesSinceLog_ = 0;
  } else {
    ++batchesSinceLog_;
    if (batchesSinceLog_ == 1 || batchesSinceLog_ % 360 == 0) {
      ZLOG("agent: sent {} metrics ({} batches since last log)", metrics.size(),
           batchesSinceLog_);
    }
  }
  drainWAL(ctx);
  cancel();
}

void Agent::walAppend(const Metrics& metrics) {
  if (!wal_) return;
  auto record = EncodeRecord(metrics);
  if (!record.ok()) {
    ZLOG("agent: wal marshal error: {}", record.error());
    return;
  }
  if (base::Error err = wal_->Append(*record)) ZLOG("agent: wal append error: {}", err);
}

void Agent::drainWAL(const base::Context& ctx) {
  if (!wal_) return;
  auto snap = wal_->ReplaySnapshot();
  if (!snap.ok()) {
    ZLOG("agent: wal replay error: {}", snap.error());
    return;
  }
  if (snap->records.empty()) return;
  ZLOG("agent: draining {} WAL entries", snap->records.size());
  for (const std::string& rec : snap->records) {
    auto metrics = DecodeRecord(rec);
    if (!metrics.ok()) {
      ZLOG("agent: wal unmarshal error: {}", metrics.error());
      continue;
    }
    auto [sctx, cancel] = base::WithTimeout(ctx, sendTimeout);
    base::Error err = transport_->Send(sctx, *metrics);
    cancel();
    if (err) {
      ZLOG("agent: wal drain send error: {}", err);
      return;
    }
  }
  // Only what this pass read goes: records appended meanwhile by another task stay.
  if (base::Error err = wal_->Consume(*snap)) ZLOG("agent: wal truncate error: {}", err);
}

std::vector<std::string> Agent::ApplyRuntimeConfig(const config::Config& cfg) {
  std::vector<std::string> groups = runtimeRestartFields(ConfigSnapshot(), cfg);
  SetInterval(cfg.CollectInterval);
  {
    std::unique_lock<std::shared_mutex> lock(cfgMu_);
    cfg_.Logging.Level = cfg.Logging.Level;
  }
  return groups;
}

std::vector<std::string> runtimeRestartFields(const config::Config& o, const config::Config& n) {
  std::vector<std::string> out;
  auto add = [&](bool differs, const char* name) {
    if (differs) out.emplace_back(name);
  };
  add(o.AgentID != n.AgentID || o.VmID != n.VmID || o.OrgID != n.OrgID || o.Region != n.Region,
      "identity");
  add(o.CollectorEndpoint != n.CollectorEndpoint ||
          o.CollectorEndpointOverride != n.CollectorEndpointOverride || o.CmpAPIURL != n.CmpAPIURL,
      "endpoints");
  add(o.RefreshTokenFile != n.RefreshTokenFile || o.InsecureDev != n.InsecureDev,
      "credentials/security");
  add(o.Collectors != n.Collectors, "collectors");
  add(o.Process != n.Process, "process");
  add(o.WAL != n.WAL, "wal");
  add(o.PushInterval != n.PushInterval, "push_interval");
  add(o.Logging.Format != n.Logging.Format, "logging.format");
  return out;
}

}  // namespace zelqora::agent
