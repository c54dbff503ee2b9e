#include "platform/stop_signals.h"

#include "platform/windows/console.h"

namespace zelqora::platform {

// Ctrl+C and Ctrl+Break as the interrupt; console close, log-off and shut-down as terminate.
std::function<void()> WatchStopSignals(std::function<void(int signal)> notify) {
  return WatchConsoleEvents(std::move(notify));
}

}  // namespace zelqora::platform
