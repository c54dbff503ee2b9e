#pragma once
// The event engine gRPC runs its callbacks and timers on: one thread, whatever the number of
// cores. gRPC's own engine keeps one pooled thread per core (at least two) plus a timer
// thread that wakes every second; the agent's one channel and one stream use it for a few
// callbacks an hour (a subchannel's reconnect timer, a transport's deferred clean-up). Sockets,
// name resolution and listeners stay with gRPC's I/O manager, which does not use the engine for
// them, so those operations here fail with UNIMPLEMENTED rather than work half.

#include <grpc/event_engine/event_engine.h>

#include <memory>

namespace zelqora::transport {

// An engine with one worker thread: closures run one at a time, those given to Run in order of
// submission, timers in the order they fall due. Timers cost no wake-up until they are
// due. The worker stops when the engine is destroyed: closures already handed to Run still run
// first, timers not yet due are dropped.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> NewOneThreadEngine();

}  // namespace zelqora::transport
