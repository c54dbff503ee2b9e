// The collector's commands, as the listener receives them: SET_INTERVAL, FLUSH and
// UPDATE_CONFIG go to the callbacks start-up installed; RESTART is reported to the client's
// owner through ClientEvents; ACK settles the batches it names (delivery.cpp).
#include <algorithm>
#include <limits>

#include "base/log.h"
#include "transport/client.h"

namespace zelqora::transport {

using namespace std::chrono_literals;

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
      base::Duration interval = std::max<base::Duration>(MillisToDuration(ms), 5s);
      SetCollectInterval(interval);
      on_set_interval(interval);
      return;
    }
    case pb::COMMAND_TYPE_FLUSH:
      on_flush();
      return;
    case pb::COMMAND_TYPE_RESTART:
      ZLOG("grpc: received RESTART — exiting for systemd restart");
      if (opts_.events) opts_.events->OnRestart();
      return;
    case pb::COMMAND_TYPE_UPDATE_CONFIG:
      on_update_config();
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
