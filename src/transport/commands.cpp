// The collector's commands, as the listener receives them: SET_INTERVAL, FLUSH, UPDATE_CONFIG
// and RESTART are parsed and handed to ClientOptions::commands; ACK settles the batches it
// names (delivery.cpp).
#include <limits>

#include "base/log.h"
#include "transport/client.h"

namespace zelqora::transport {

namespace {

// "interval_ms" as a base-10 signed integer: an optional sign, then digits only.
bool ParseMillis(const std::string& text, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t n = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (n < (std::numeric_limits<int64_t>::min() + d) / 10) return false;  // out of range
    n = n * 10 - d;
  }
  if (!negative) {
    if (n == std::numeric_limits<int64_t>::min()) return false;
    n = -n;
  }
  *out = n;
  return true;
}

base::Duration MillisToDuration(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  // An interval beyond what the duration type holds is as good as forever.
  if (ms > kMax) return base::Duration::max();
  return std::chrono::milliseconds(ms);
}

}  // namespace

void GRPCClient::HandleCommand(const std::shared_ptr<Stream>& stream,
                               const pb::AgentCommand& command) {
  switch (command.type()) {
    case pb::COMMAND_TYPE_SET_INTERVAL: {
      auto it = command.params().find("interval_ms");
      if (it == command.params().end()) return;
      int64_t ms = 0;
      if (!ParseMillis(it->second, &ms) || ms <= 0) return;
      if (opts_.commands) opts_.commands->SetInterval(MillisToDuration(ms));
      return;
    }
    case pb::COMMAND_TYPE_FLUSH:
      if (opts_.commands) opts_.commands->Flush();
      return;
    case pb::COMMAND_TYPE_RESTART:
      ZLOG("grpc: received RESTART — exiting for systemd restart");
      if (opts_.commands) opts_.commands->Restart();
      return;
    case pb::COMMAND_TYPE_UPDATE_CONFIG:
      if (opts_.commands) opts_.commands->UpdateConfig();
      return;
    case pb::COMMAND_TYPE_ACK: {
      auto it = command.params().find("batch_ids");
      if (stream && it != command.params().end()) SettleAcked(stream, it->second);
      return;
    }
    default:
      return;
  }
}

}  // namespace zelqora::transport
