// The collector's commands, as the listener receives them: SET_INTERVAL, FLUSH, UPDATE_CONFIG
// and RESTART are handed to ClientOptions::commands; an ACK goes to the ledger, and what it
// settles leaves the log. What a command asks is read by ParseCommand (command_parse.h).
#include "base/log.h"
#include "transport/client.h"
#include "transport/command_parse.h"

namespace zelqora::transport {

void GRPCClient::HandleCommand(const StreamPtr& stream, const pb::AgentCommand& command) {
  Asked asked = ParseCommand(command);
  switch (asked.kind) {
    case Asked::Kind::kSetInterval:
      if (opts_.commands) opts_.commands->SetInterval(asked.interval);
      return;
    case Asked::Kind::kFlush:
      if (opts_.commands) opts_.commands->Flush();
      return;
    case Asked::Kind::kRestart:
      ZLOG("grpc: received RESTART — exiting for systemd restart");
      if (opts_.commands) opts_.commands->Restart();
      return;
    case Asked::Kind::kUpdateConfig:
      if (opts_.commands) opts_.commands->UpdateConfig();
      return;
    case Asked::Kind::kAcknowledged: {
      if (!stream) return;
      std::vector<wal::Position> done;
      {
        base::MutexLock lock(ledger_mu_);
        done = ledger_.Acknowledged(stream->id(), asked.batch_ids);
      }
      SettleInLog(done);
      return;
    }
    case Asked::Kind::kNothing:
      return;
  }
}

}  // namespace zelqora::transport
