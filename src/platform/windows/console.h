#pragma once
// Console control events, the Windows counterpart of the interrupt and terminate signals: Ctrl+C
// and Ctrl+Break read as the interrupt (2), closing the console window, logging off and shutting
// down as the terminate signal (15).
//
//   auto release = platform::WatchConsoleEvents([&](int sig) { cancel(); });
//   ... run until stopped ...
//   release();

#include <cstdint>
#include <functional>

namespace zelqora::platform {

inline constexpr int kSignalInterrupt = 2;
inline constexpr int kSignalTerminate = 15;

// The signal number a console control event stands for, or 0 for an event that is not one of
// the five.
int ConsoleEventSignal(uint32_t event);

// Calls `notify` with the signal number for every console control event until the returned
// release function is called. While the watch is installed, the events have no other effect
// (Ctrl+C does not end the process). For the terminate events Windows ends the process as soon
// as the handler returns, so the handler then holds on, giving the agent the few seconds the
// system allows to shut down in order (the process ends through its own exit).
std::function<void()> WatchConsoleEvents(std::function<void(int signal)> notify);

}  // namespace zelqora::platform
