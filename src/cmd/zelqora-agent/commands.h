#pragma once
// What the collector's commands do to the running agent. The stream client parses them and
// calls these on its listener task, one command at a time.
//
//   auto commands = std::make_shared<AgentCommands>(config_path);   // before the stream client
//   client_opts.commands = commands;
//   ... create the client, then the agent ...
//   commands->Attach(agent);
//
// The stream may open, and commands come, before the agent exists: until it is attached, the
// last SET_INTERVAL, a FLUSH and an UPDATE_CONFIG wait here and reach it at Attach.

#include <memory>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "agent/commands.h"
#include "base/mutex.h"
#include "cmd/zelqora-agent/exit.h"

namespace zelqora::cmd {

class AgentCommands final : public agent::Commands {
 public:
  explicit AgentCommands(std::string config_path, ProcessExit& exit = ImmediateExit())
      : config_path_(std::move(config_path)), exit_(exit) {}

  void Attach(std::weak_ptr<agent::Agent> a);

  // The agent bounds the interval and resets its ticker.
  void SetInterval(base::Duration interval) override;
  // Logs and asks the agent for one extra cycle; the request never waits, and no thread has to
  // start for it (one that could not would end the process on the listener).
  void Flush() override;
  // Reloads the file (no fall-back to defaults), applies the interval and logging level to the
  // agent and reports the settings that need a restart.
  void UpdateConfig() override;
  // Ends the process with status 0; the service manager starts it again.
  void Restart() override;

 private:
  std::shared_ptr<agent::Agent> AgentOrHold(std::optional<base::Duration> interval, bool flush,
                                            bool update);
  void Reload(agent::Agent& a);

  const std::string config_path_;
  ProcessExit& exit_;
  base::Mutex mu_;
  std::weak_ptr<agent::Agent> agent_ ABSL_GUARDED_BY(mu_);
  bool attached_ ABSL_GUARDED_BY(mu_) = false;
  // Commands that came before the agent.
  std::optional<base::Duration> held_interval_ ABSL_GUARDED_BY(mu_);
  bool held_flush_ ABSL_GUARDED_BY(mu_) = false;
  bool held_update_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace zelqora::cmd
