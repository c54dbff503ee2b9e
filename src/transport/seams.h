#pragma once
// What the stream client takes from outside, each as a small interface with the production
// implementation behind a function that returns a process-lifetime object. ClientOptions
// (client.h) holds one of each; tests put fakes in their place.
//
//   class QuickDialer : public transport::Dialer { ... };   // a test's own channel arguments
//   transport::ClientOptions o;
//   o.dialer = &quick;
//
// ClientEvents is the way back: the client reports revocation to its owner, which decides what
// becomes of the process. The collector's commands go to agent::Commands (ClientOptions).

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/backoff.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "transport/stream.h"

namespace zelqora::transport {

// Creates the connection to a collector without waiting for it to connect.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::shared_ptr<grpc::Channel>> Dial(
      const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds) = 0;
};
// gRPC's channel creation with the given credentials and CollectorChannelArguments().
Dialer& GRPCDialer();

// The back-off wait between connection attempts.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `d`; false when `ctx` ended first.
  virtual bool Sleep(const base::Context& ctx, base::Duration d) = 0;
};
// A wait on the context.
Sleeper& ContextSleeper();

// How a reconnect's back-off wait is drawn from its delay: between half the delay (exclusive)
// and the whole delay, to the millisecond (base::Jittered). Never longer than the delay, so a
// ceiling on the delay is a ceiling on the wait; a draw of 0 waits the whole delay.
inline constexpr base::Jitter kReconnectJitter{1.0, 0.5};

// Opens one stream carrying `token` (no bearer metadata when it is empty), in place of the
// client's StreamMetrics calls on the dialled channel: tests open scripted streams with it.
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  virtual base::Result<std::unique_ptr<StreamIO>> Open(const std::string& token) = 0;
};

// The addresses of a host name, as text, for the security choice (credentials.h).
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual base::Result<std::vector<std::string>> Lookup(const std::string& host) = 0;
};
// The system resolver (getaddrinfo).
HostResolver& SystemResolver();

// The event after which the agent must not go on: called on the client's connection task, which
// has logged its line before.
class ClientEvents {
 public:
  virtual ~ClientEvents() = default;
  // The control plane rejected the refresh token (`err`, an APIError with status 401). The
  // state file is already deleted, and the connection task has stopped for good.
  virtual void OnRevoked(const base::Error& err) = 0;
};

}  // namespace zelqora::transport
