#include "transport/channel_args.h"

#include <grpc/event_engine/event_engine.h>

#include "platform/environment.h"
#include "transport/grpc_engine.h"

namespace zelqora::transport {

grpc::ChannelArguments CollectorChannelArguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 300000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_DNS_MIN_TIME_BETWEEN_RESOLUTIONS_MS, 0);
  return args;
}

void ConfigureGRPCProcess() {
  platform::SetEnvUnlessSet("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0");
  grpc_event_engine::experimental::SetEventEngineFactory([] { return NewTimerThreadEngine(); });
}

}  // namespace zelqora::transport
