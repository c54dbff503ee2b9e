/*
 * Holds the process-wide exit and revocation handlers; a revocation is reported as an event and
 * then ends the process with status 0.
 */
#include "cmd/zelqora-agent/exit.h"

#include <cstdlib>

#include "base/log.h"

namespace zelqora::cmd {

namespace {

class QuickExit final : public ProcessExit {
 public:
  void Exit(int status) override {
    base::log::Flush();
    std::_Exit(status);
  }
};

}  // namespace

ProcessExit& ImmediateExit() {
  static QuickExit exit;
  return exit;
}

void EndOnStreamEvents::OnRevoked(const base::Error& err) {
  // Reported first, because the default exit never returns.
  events_.Report(winsvc::Event::kRevoked, err.Message());
  exit_.Exit(kStatusNormalEnd);
}

EndOnStreamEvents& ProcessEndingEvents() {
  static EndOnStreamEvents events;
  return events;
}

}  // namespace zelqora::cmd
