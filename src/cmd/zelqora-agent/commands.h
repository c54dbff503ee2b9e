#pragma once
// What the collector's commands do to the running agent. The stream client runs these on its
// listener task, one command at a time.

#include <functional>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "transport/client.h"

namespace zelqora::cmd {

// FLUSH: logs and asks the agent for one extra cycle. The request never waits, so the listener
// is not held up.
std::function<void()> FlushCallback(std::weak_ptr<agent::Agent> a);

// UPDATE_CONFIG: reloads the file at `config_path` (no fall-back to defaults), applies the
// interval and logging level to the agent, hands the agent's interval to the stream client
// through `set_client_interval`, and reports the settings that need a restart.
std::function<void()> UpdateConfigCallback(std::string config_path, std::weak_ptr<agent::Agent> a,
                                           std::function<void(base::Duration)> set_client_interval);

// Installs the three command callbacks of `client` for the agent `a`. The client's stream may
// already run: a SET_INTERVAL it took before (its interval is no longer `configured_interval`)
// reaches the agent here.
void InstallCommandCallbacks(const std::shared_ptr<transport::GRPCClient>& client,
                             const std::shared_ptr<agent::Agent>& a, std::string config_path,
                             base::Duration configured_interval);

}  // namespace zelqora::cmd
