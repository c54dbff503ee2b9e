#include "cmd/zelqora-agent/signals.h"

#include <csignal>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zelqora::cmd {

namespace {

#ifdef _WIN32
base::CancelFunc* g_cancel = nullptr;
BOOL WINAPI ConsoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_cancel) (*g_cancel)();
      return TRUE;
    default:
      return FALSE;
  }
}
#else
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
    g_cancel = &watch->cancel_;
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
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
  SetConsoleCtrlHandler(ConsoleHandler, FALSE);
#else
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
#endif
}

}  // namespace zelqora::cmd
