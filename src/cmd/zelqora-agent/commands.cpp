#include "cmd/zelqora-agent/commands.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "collector/list.h"
#include "config/config.h"

namespace zelqora::cmd {

std::function<void()> FlushCallback(std::weak_ptr<agent::Agent> weak) {
  return [weak] {
    ZLOG("agent: FLUSH command received");
    // FlushNow only leaves a request for the loop and never waits: the listener is not held
    // up, and no thread has to start for it (one that could not would end the process here).
    if (auto a = weak.lock()) a->FlushNow();
  };
}

std::function<void()> UpdateConfigCallback(
    std::string config_path, std::weak_ptr<agent::Agent> weak,
    std::function<void(base::Duration)> set_client_interval) {
  return [config_path = std::move(config_path), weak,
          set_client_interval = std::move(set_client_interval)] {
    ZLOG("agent: UPDATE_CONFIG received — reloading");
    auto cfg = config::Load(config_path, collector::Switches());
    if (!cfg.ok()) {
      ZLOG("agent: config reload failed: {}", cfg.error());
      return;
    }
    auto a = weak.lock();
    if (!a) return;
    std::vector<std::string> restart = a->ApplyRuntimeConfig(*cfg);
    if (set_client_interval) set_client_interval(a->ConfigSnapshot().collect_interval);
    if (!restart.empty()) {
      ZLOG("agent: config fields require restart: [{}]", fmt::join(restart, " "));
    }
    ZLOG("agent: runtime config applied (collect_interval, logging.level)");
  };
}

void InstallCommandCallbacks(const std::shared_ptr<transport::GRPCClient>& client,
                             const std::shared_ptr<agent::Agent>& a, std::string config_path,
                             base::Duration configured_interval) {
  std::weak_ptr<agent::Agent> weak_agent = a;
  std::weak_ptr<transport::GRPCClient> weak_client = client;
  // The carry-over below and a SET_INTERVAL that arrives meanwhile each hand the agent the
  // client's latest interval, one after the other, so the last one wins whatever the order.
  auto turn = std::make_shared<base::Mutex>();
  client->on_set_interval.Set([weak_agent, weak_client, turn](base::Duration) {
    base::MutexLock lock(*turn);
    auto ag = weak_agent.lock();
    auto c = weak_client.lock();
    if (ag && c) ag->SetInterval(c->ConfigSnapshot().collect_interval);
  });
  {
    base::MutexLock lock(*turn);
    base::Duration taken = client->ConfigSnapshot().collect_interval;
    if (taken != configured_interval) a->SetInterval(taken);
  }
  client->on_flush.Set(FlushCallback(weak_agent));
  // Last: a reload sets the interval of both, and must not be undone by the carry-over.
  client->on_update_config.Set(
      UpdateConfigCallback(std::move(config_path), weak_agent, [weak_client](base::Duration d) {
        if (auto c = weak_client.lock()) c->SetCollectInterval(d);
      }));
}

}  // namespace zelqora::cmd
