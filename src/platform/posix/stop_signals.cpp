#include "platform/stop_signals.h"

#include <unistd.h>

#include <csignal>
#include <thread>

namespace zelqora::platform {

namespace {

// The handler only writes the signal's number to a pipe; a thread of ours reads it and calls
// the watcher, since what the watcher does (cancelling) takes locks that a signal handler must
// not.
int g_pipe[2] = {-1, -1};
void OnSignal(int sig) {
  char b = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
}

}  // namespace

std::function<void()> WatchStopSignals(std::function<void(int signal)> notify) {
  if (::pipe(g_pipe) == 0) {
    std::thread([notify = std::move(notify)] {
      for (;;) {
        char b;
        ssize_t n = ::read(g_pipe[0], &b, 1);
        if (n == 1) notify(b);
        if (n == 0) return;
      }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  return [] {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
  };
}

}  // namespace zelqora::platform
