#pragma once
// The console stop signal: a context cancelled on interrupt (Ctrl+C, Ctrl+Break) or terminate
// (SIGTERM; console close, log-off and shut-down on Windows).

#include <functional>

#include "base/context.h"

namespace zelqora::cmd {

class SignalWatch {
 public:
  // Starts watching; the returned context is cancelled at the first signal.
  static SignalWatch& Start();
  const base::Context& Context() const { return ctx_; }
  // Stops acting on signals: later ones take their default effect.
  void Release();

 private:
  SignalWatch() = default;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::function<void()> release_;  // stops the watch: signals take their default effect
};

}  // namespace zelqora::cmd
