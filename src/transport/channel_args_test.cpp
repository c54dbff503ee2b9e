#include "transport/channel_args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace zelqora::transport {
namespace {

std::map<std::string, int> IntegerArgs(grpc::ChannelArguments& args) {
  grpc_channel_args c = args.c_channel_args();
  std::map<std::string, int> got;
  for (size_t i = 0; i < c.num_args; ++i) {
    if (c.args[i].type == GRPC_ARG_INTEGER) got[c.args[i].key] = c.args[i].value.integer;
  }
  return got;
}

// Keepalive within what servers accept by default (a ping at most every 5 minutes, and none
// without a call); retries off: gRPC's retry layer keeps a copy of every message sent on a call
// until the call is committed, on a stream that lives for days memory growing with every batch;
// no bandwidth-delay probes, which ping and arm timers on reads; no pause between name
// resolutions, whose timer would fire after a failed connect.
TEST(ChannelArgs, CollectorChannel) {
  grpc::ChannelArguments args = CollectorChannelArguments();
  std::map<std::string, int> got = IntegerArgs(args);
  const std::map<std::string, int> want = {
      {GRPC_ARG_KEEPALIVE_TIME_MS, 300000},
      {GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000},
      {GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0},
      {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0},
      {GRPC_ARG_ENABLE_RETRIES, 0},
      {GRPC_ARG_HTTP2_BDP_PROBE, 0},
      {GRPC_ARG_DNS_MIN_TIME_BETWEEN_RESOLUTIONS_MS, 0},
  };
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(got.count(key)) << key << " is not set";
    EXPECT_EQ(got[key], value) << key;
  }
}

// The stream client's polls reach the channel's connections through epoll1 only: whatever the
// environment said, gRPC is told epoll1, and a value an administrator chose is named in the log.
TEST(ChannelArgs, PollStrategyIsEpoll1) {
  struct Case {
    const char* before;  // nullptr: unset
    const char* note;    // "" for none
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"epoll1", ""},
      {"poll", "grpc: GRPC_POLL_STRATEGY=poll replaced by epoll1"},
      {"epoll1,poll", "grpc: GRPC_POLL_STRATEGY=epoll1,poll replaced by epoll1"},
  };
  for (const auto& c : cases) {
    if (c.before) {
      ::setenv("GRPC_POLL_STRATEGY", c.before, 1);
    } else {
      ::unsetenv("GRPC_POLL_STRATEGY");
    }
    const std::string note = SetPollStrategy();
    const char* now = std::getenv("GRPC_POLL_STRATEGY");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, "epoll1") << (c.before ? c.before : "(unset)");
    EXPECT_EQ(note.substr(0, std::string(c.note).size()), c.note);
    EXPECT_EQ(note.empty(), std::string(c.note).empty()) << note;
  }
  ::unsetenv("GRPC_POLL_STRATEGY");
}

}  // namespace
}  // namespace zelqora::transport
