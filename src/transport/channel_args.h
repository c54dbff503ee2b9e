#pragma once
// How the agent uses gRPC: the collector channel's options, and the process-wide settings that
// gRPC reads once, when it starts.

#include <grpcpp/support/channel_arguments.h>

namespace zelqora::transport {

// The collector channel's options:
// - HTTP/2 keepalive pings every 5 minutes while a call is open (servers with default settings
//   answer more frequent ones with GOAWAY "too_many_pings"), answered within 20 s. On Linux
//   gRPC also sets the socket's TCP_USER_TIMEOUT to the keepalive timeout, so data a vanished
//   host never acknowledges fails the stream within about 20 s.
// - No bandwidth-delay probing: it grows the window for what the collector sends, a few
//   commands a day, with pings and timers on every read.
// - No retries by gRPC: on the long-lived stream its retry layer would keep copies of the
//   batches sent; a batch that fails goes to the WAL instead.
grpc::ChannelArguments CollectorChannelArguments();

// Called once from main before anything uses gRPC: gives gRPC an event engine on the process's
// timer thread (transport/grpc_engine.h) in place of its own, whose pool grows with the number
// of cores. The client channel's backup poller (a 5 s timer that polls channels no call waits
// on) stays: without it a connection the collector closed while no call was open went unseen,
// and after a 40 s collector outage a fleet of 20 agents took 49 s instead of 20 s to be back.
void ConfigureGRPCProcess();

}  // namespace zelqora::transport
