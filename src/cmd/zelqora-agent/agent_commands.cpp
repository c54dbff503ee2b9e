/*
 * Forwards collector commands to the agent held in one atomic pointer. A method loads it once, so
 * the null test and the call see the same agent. Until Attach stores one, a command other than
 * Restart does nothing beyond its log line.
 */
#include "cmd/zelqora-agent/agent_commands.h"

#include <fmt/format.h>

#include "base/log.h"
#include "collector/list.h"
#include "config/config.h"

namespace zelqora::cmd {

void AgentCommands::SetInterval(base::Duration interval) {
  if (agent::Agent* a = agent_.load()) a->SetInterval(interval);
}

void AgentCommands::Flush() {
  ZLOG("agent: FLUSH command received");
  if (agent::Agent* a = agent_.load()) a->FlushNow();
}

void AgentCommands::UpdateConfig() {
  ZLOG("agent: UPDATE_CONFIG received — reloading");
  agent::Agent* a = agent_.load();
  if (!a) return;
  // A failed load returns before the agent is touched.
  auto cfg = config::Load(config_path_, collector::Switches());
  if (!cfg.ok()) {
    ZLOG("agent: config reload failed: {}", cfg.error());
    return;
  }
  std::vector<std::string> restart = a->ApplyRuntimeConfig(*cfg);
  if (!restart.empty()) {
    ZLOG("agent: config fields require restart: [{}]", fmt::join(restart, " "));
  }
  ZLOG("agent: runtime config applied (collect_interval, logging.level)");
}

void AgentCommands::Restart() { exit_.Exit(kStatusNormalEnd); }

}  // namespace zelqora::cmd
