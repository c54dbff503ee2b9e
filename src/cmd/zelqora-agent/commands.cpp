#include "cmd/zelqora-agent/commands.h"

#include <fmt/format.h>

#include "base/log.h"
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
    auto cfg = config::Load(config_path);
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

}  // namespace zelqora::cmd
