#pragma once
// The process's one timer thread: context deadlines (base/context.h), the agent's ticks, gRPC's
// callbacks and timers (transport/grpc_engine.h). Functions run one at a time on that thread,
// each when it is due, and must not block. The thread wakes only when something falls due, or
// when something new is due before the time it already waits for.
//
//   auto h = base::timer_thread::RunAt(base::AddSaturated(clock.Monotonic(), 5s), [] { ... });
//   if (base::timer_thread::Cancel(h)) { /* it will not run */ }

#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace zelqora::base::timer_thread {

// Names one function given to the thread.
struct Handle {
  MonoTime at;
  uint64_t seq = 0;
};

// Runs `fn` on the thread once `at` (on the machine's steady clock) has come.
Handle RunAt(MonoTime at, std::function<void()> fn);
// Runs `fn` on the thread as soon as it can, after what is already due.
Handle RunSoon(std::function<void()> fn);
// Takes out a function that has not started; true when it was still waiting (it will not run,
// and is destroyed here). A function that started or ran, or an unknown handle, gives false.
bool Cancel(Handle h);
// Whether the calling thread is the timer thread.
bool OnTimerThread();
// How many functions wait that are due after `after` (for tests).
size_t Pending(MonoTime after);

}  // namespace zelqora::base::timer_thread
