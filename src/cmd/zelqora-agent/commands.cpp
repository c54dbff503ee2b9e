/*
 * Passes commands on to the agent and holds those that arrive before one is attached. AgentOrHold
 * either returns the agent or stores the command, and Attach later replays what was stored. Both
 * decide under mu_, so a command is either held for the replay or goes to the attached agent; the
 * agent itself is called after the lock is released.
 */
#include "cmd/zelqora-agent/commands.h"

#include <fmt/format.h>

#include "base/log.h"
#include "collector/list.h"
#include "config/config.h"

namespace zelqora::cmd {

void AgentCommands::Attach(std::weak_ptr<agent::Agent> weak) {
  std::optional<base::Duration> interval;
  bool flush;
  bool update;
  {
    base::MutexLock lock(mu_);
    agent_ = weak;
    attached_ = true;
    interval = held_interval_;
    flush = held_flush_;
    update = held_update_;
    held_interval_.reset();
    held_flush_ = held_update_ = false;
  }
  // The shared pointer keeps the agent alive through the replay. If it is already gone, the held
  // commands are dropped.
  auto a = weak.lock();
  if (!a) return;
  // A held interval came after the held reload (AgentOrHold), so it goes second.
  if (update) Reload(*a);
  if (interval) a->SetInterval(*interval);
  if (flush) a->FlushNow();
}

std::shared_ptr<agent::Agent> AgentCommands::AgentOrHold(std::optional<base::Duration> interval,
                                                         bool flush, bool update) {
  base::MutexLock lock(mu_);
  // Once attached, nothing is held any more: if the agent has been destroyed, this returns null
  // and the command is dropped.
  if (attached_) return agent_.lock();
  // A later interval replaces an earlier one, so just the last is replayed.
  if (interval) held_interval_ = interval;
  held_flush_ = held_flush_ || flush;
  // A reload sets the file's interval: one that came before it would be replaced anyway.
  if (update) {
    held_update_ = true;
    held_interval_.reset();
  }
  return nullptr;
}

void AgentCommands::SetInterval(base::Duration interval) {
  if (auto a = AgentOrHold(interval, false, false)) a->SetInterval(interval);
}

void AgentCommands::Flush() {
  ZLOG("agent: FLUSH command received");
  if (auto a = AgentOrHold(std::nullopt, true, false)) a->FlushNow();
}

void AgentCommands::UpdateConfig() {
  ZLOG("agent: UPDATE_CONFIG received — reloading");
  if (auto a = AgentOrHold(std::nullopt, false, true)) Reload(*a);
}

void AgentCommands::Reload(agent::Agent& a) {
  auto cfg = config::Load(config_path_, collector::Switches());
  // When the file cannot be loaded, the agent keeps the settings it is running with.
  if (!cfg.ok()) {
    ZLOG("agent: config reload failed: {}", cfg.error());
    return;
  }
  std::vector<std::string> restart = a.ApplyRuntimeConfig(*cfg);
  if (!restart.empty()) {
    ZLOG("agent: config fields require restart: [{}]", fmt::join(restart, " "));
  }
  ZLOG("agent: runtime config applied (collect_interval, logging.level)");
}

void AgentCommands::Restart() { exit_.Exit(kStatusNormalEnd); }

}  // namespace zelqora::cmd
