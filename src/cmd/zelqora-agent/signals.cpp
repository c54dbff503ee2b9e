/*
 * Creates one watch for the whole process on first use and turns a stop signal into cancellation
 * of the context it hands out.
 */
#include "cmd/zelqora-agent/signals.h"

#include "platform/stop_signals.h"

namespace zelqora::cmd {

SignalWatch& SignalWatch::Start() {
  static SignalWatch* w = [] {
    auto* watch = new SignalWatch();  // lives until process exit, like the signal handlers
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    watch->ctx_ = ctx;
    watch->cancel_ = cancel;
    watch->release_ = platform::WatchStopSignals([cancel = watch->cancel_](int) { cancel(); });
    return watch;
  }();
  return *w;
}

void SignalWatch::Release() {
  // Does nothing when the platform call handed back no release function.
  if (release_) release_();
}

}  // namespace zelqora::cmd
