#pragma once
// What the collector's commands do to the running agent. The stream client parses them and
// calls these on its listener task, one command at a time.
//
//   auto commands = std::make_shared<AgentCommands>(config_path);   // before the stream client
//   client_opts.commands = commands;
//   client_opts.start_now = false;
//   ... create the client, then the agent ...
//   commands->Attach(*agent);
//   client->Start();                  // commands can come from here on
//
// The agent outlives the client's tasks: its loop closes the client when it ends, and Close
// returns only once no command can come any more.

#include <atomic>
#include <string>

#include "agent/agent.h"
#include "agent/commands.h"
#include "cmd/zelqora-agent/exit.h"

namespace zelqora::cmd {

class AgentCommands final : public agent::Commands {
 public:
  explicit AgentCommands(std::string config_path, ProcessExit& exit = ImmediateExit())
      : config_path_(std::move(config_path)), exit_(exit) {}

  // The agent the commands steer; before it, commands are dropped.
  void Attach(agent::Agent& a) { agent_.store(&a); }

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
  const std::string config_path_;
  ProcessExit& exit_;
  std::atomic<agent::Agent*> agent_{nullptr};
};

}  // namespace zelqora::cmd
