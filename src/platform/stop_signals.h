#pragma once
// Requests from outside to stop the process: the interrupt (2) and terminate (15) signals on
// POSIX; on Windows the console control events that stand for them (platform/windows/console.h).
//
//   auto release = platform::WatchStopSignals([&](int sig) { cancel(); });
//   ... run until stopped ...
//   release();   // from here on, a signal has its default effect

#include <functional>

namespace zelqora::platform {

// Calls `notify` with the signal number for every stop request until the returned release
// function is called; meanwhile the requests have no other effect. `notify` runs on a thread
// of the watch, never inside a signal handler, so it may take locks. Call once per process.
std::function<void()> WatchStopSignals(std::function<void(int signal)> notify);

}  // namespace zelqora::platform
