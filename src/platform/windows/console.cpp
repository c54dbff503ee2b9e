#include "platform/windows/console.h"

#include <windows.h>

#include <mutex>

namespace zelqora::platform {

int ConsoleEventSignal(uint32_t event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return kSignalInterrupt;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return kSignalTerminate;
    default:
      return 0;
  }
}

namespace {

// The handler is a plain function, so the watch's callback lives here.
std::mutex g_mu;
std::function<void(int)>* g_notify = nullptr;  // guarded by g_mu

BOOL WINAPI OnConsoleEvent(DWORD event) {
  int sig = ConsoleEventSignal(event);
  if (sig == 0) return FALSE;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_notify) return FALSE;
    (*g_notify)(sig);
  }
  if (sig == kSignalTerminate) {
    // Returning lets Windows end the process at once; wait for the agent's own exit instead.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

std::function<void()> WatchConsoleEvents(std::function<void(int signal)> notify) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    delete g_notify;
    g_notify = new std::function<void(int)>(std::move(notify));
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  return [] {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    std::lock_guard<std::mutex> lock(g_mu);
    delete g_notify;
    g_notify = nullptr;
  };
}

}  // namespace zelqora::platform
