#pragma once
// How the agent uses gRPC: the collector channel's options, and the process-wide settings that
// gRPC reads once, when it starts.

#include <string>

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
// - No pause between name resolutions: gRPC resolves the name again when its connects have
//   failed, and within 30 s of the last resolution (its default) it arms a timer for the rest of
//   that time, whose firing starts a second iomgr timer thread for good. The connects are paced
//   by the client's back-off and gRPC's own, so the lookups are too.
grpc::ChannelArguments CollectorChannelArguments();

// Called once from main before anything uses gRPC. Unless the administrator set it, turns off
// the client channel's backup poller (GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS=0), a timer
// every 5 s that polls channels no call waits on: its firing starts a second iomgr timer thread
// and wakes the process. The stream client reads what its idle channel received itself, right
// before it opens a stream (connection.cpp). And gives gRPC an event engine on the process's
// timer thread (transport/grpc_engine.h) in place of its own, whose pool grows with the number
// of cores.
//
// Those reads of the stream client's own (and its wait for a connect) poll through a completion
// queue of their own, which reaches the channel's connections only where one poller serves the
// whole process: epoll1 on Linux, the I/O completion port on Windows. gRPC's "poll" strategy
// polls each queue's own connections alone, and with it a connect would never finish; so
// GRPC_POLL_STRATEGY is set to epoll1 whatever it said (Windows has no strategies and does not
// read it). Returns a line for the log when that replaced a value an administrator set, else "".
std::string ConfigureGRPCProcess();

// ConfigureGRPCProcess's GRPC_POLL_STRATEGY step alone: sets it and returns the line, if any.
std::string SetPollStrategy();

}  // namespace zelqora::transport
