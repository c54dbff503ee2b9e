/*
 * Builds the collector channel's options and sets gRPC's process-wide state: two environment
 * variables and the event engine factory. SetPollStrategy is one step of ConfigureGRPCProcess,
 * which passes its log line on to the caller.
 */
#include "transport/channel_args.h"

#include <fmt/format.h>
#include <grpc/event_engine/event_engine.h>

#include "platform/environment.h"
#include "transport/grpc_engine.h"

namespace zelqora::transport {

grpc::ChannelArguments CollectorChannelArguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 300000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Zero means no limit here: gRPC otherwise holds pings back after a few without a data frame
  // between them, and a quiet stream would lose its keepalive.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_DNS_MIN_TIME_BETWEEN_RESOLUTIONS_MS, 0);
  return args;
}

std::string SetPollStrategy() {
  constexpr const char* kPollStrategy = "GRPC_POLL_STRATEGY";
  std::string note;
  // A value that is not text is replaced as well; it could not be shown anyway.
  base::Result<std::string> was = platform::LookupEnv(kPollStrategy);
  const std::string shown = was.ok() ? *was : std::string("(not text)");
  // The whole value is compared, so "epoll1,poll" gives a line although it starts with epoll1; an
  // empty value gives none.
  if (!was.ok() || (!was->empty() && *was != "epoll1")) {
    note = fmt::format("grpc: {}={} replaced by epoll1: the stream client polls its connections "
                       "through the process's one poller",
                       kPollStrategy, shown);
  }
  platform::SetEnv(kPollStrategy, "epoll1");
  return note;
}

std::string ConfigureGRPCProcess() {
  platform::SetEnvUnlessSet("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0");
  std::string note = SetPollStrategy();
  // Only a factory is registered; gRPC calls it when it needs an engine.
  grpc_event_engine::experimental::SetEventEngineFactory([] { return NewTimerThreadEngine(); });
  return note;
}

}  // namespace zelqora::transport
