#pragma once
// How the process ends when the agent must not go on: on revocation (the state file is already
// deleted) and on the collector's RESTART (AgentCommands), the process ends at once with status
// 0. Nothing is flushed, closed or sent first but the log; the service manager starts the agent
// again after a RESTART.

#include "base/error.h"
#include "transport/seams.h"
#include "winsvc/eventlog.h"

namespace zelqora::cmd {

// The status of revocation and RESTART: both are normal ends.
constexpr int kStatusNormalEnd = 0;

// Ends the process with `status`.
class ProcessExit {
 public:
  virtual ~ProcessExit() = default;
  virtual void Exit(int status) = 0;
};
// Flushes the log and exits at once, without running destructors: other tasks may still be
// using the objects they would destroy.
ProcessExit& ImmediateExit();

// A revocation is also reported to the Event Log: the agent cannot come back without an
// administrator.
class EndOnStreamEvents final : public transport::ClientEvents {
 public:
  explicit EndOnStreamEvents(ProcessExit& exit = ImmediateExit(),
                             winsvc::EventLog& events = winsvc::SystemEventLog())
      : exit_(exit), events_(events) {}
  void OnRevoked(const base::Error& err) override;

 private:
  ProcessExit& exit_;
  winsvc::EventLog& events_;
};

// The one the entry point hands the stream client; lives for the whole process.
EndOnStreamEvents& ProcessEndingEvents();

}  // namespace zelqora::cmd
