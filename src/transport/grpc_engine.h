#pragma once
// The event engine gRPC runs its callbacks and timers on: the process's timer thread
// (base/timer_thread.h), whatever the number of cores. gRPC's own engine keeps one pooled thread
// per core (at least two) plus a timer thread that wakes every second; the agent's one channel
// and one stream use it for a few callbacks an hour (a subchannel's reconnect timer, a
// transport's deferred clean-up). Sockets, name resolution and listeners stay with gRPC's I/O
// manager, which does not use the engine for them, so those operations here fail with
// UNIMPLEMENTED rather than work half.

#include <grpc/event_engine/event_engine.h>

#include <memory>

namespace zelqora::transport {

// An engine without a thread of its own: closures run one at a time on the timer thread, those
// given to Run in order of submission, timers in the order they fall due. A timer costs no
// wake-up until it is due. When the engine is destroyed, its timers not yet due are dropped;
// closures already handed to Run still run.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> NewTimerThreadEngine();

}  // namespace zelqora::transport
