#include "cmd/zelqora-agent/signals.h"

#include <csignal>
#include <thread>

#ifdef _WIN32
#include "platform/windows/console.h"
#else
#include <unistd.h>
#endif

namespace zelqora::cmd {

namespace {

#ifndef _WIN32
// The handler only writes one byte to a pipe; a thread of ours turns it into a cancellation,
// since cancelling takes locks that a signal handler must not.
int g_pipe[2] = {-1, -1};
void OnSignal(int) {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
}
#endif

}  // namespace

SignalWatch& SignalWatch::Start() {
  static SignalWatch* w = [] {
    auto* watch = new SignalWatch();  // lives until process exit, like the signal handlers
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    watch->ctx_ = ctx;
    watch->cancel_ = cancel;
#ifdef _WIN32
    // Ctrl+C and Ctrl+Break as the interrupt; console close, log-off and shut-down as terminate.
    watch->release_ = platform::WatchConsoleEvents([cancel = watch->cancel_](int) { cancel(); });
#else
    if (::pipe(g_pipe) == 0) {
      std::thread([cancel = watch->cancel_] {
        char b;
        while (::read(g_pipe[0], &b, 1) < 0) {
        }
        cancel();
      }).detach();
      struct sigaction sa {};
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(SIGINT, &sa, nullptr);
      ::sigaction(SIGTERM, &sa, nullptr);
    }
#endif
    return watch;
  }();
  return *w;
}

void SignalWatch::Release() {
#ifdef _WIN32
  if (release_) release_();
#else
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
#endif
}

}  // namespace zelqora::cmd
