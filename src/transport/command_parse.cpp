#include "transport/command_parse.h"

#include <limits>

#include <google/protobuf/stubs/logging.h>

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

std::optional<pb::AgentCommand> DecodeCommand(std::string_view bytes) {
  pb::AgentCommand command;
  bool ok;
  {
    // protobuf reports a string that is not UTF-8 on standard error, outside the process log's
    // layout; the caller logs the failure itself.
    google::protobuf::LogSilencer quiet;
    ok = command.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  if (!ok) return std::nullopt;
  return command;
}

Asked ParseCommand(const pb::AgentCommand& command) {
  Asked asked;
  switch (command.type()) {
    case pb::COMMAND_TYPE_SET_INTERVAL: {
      auto it = command.params().find("interval_ms");
      int64_t ms = 0;
      if (it == command.params().end() || !ParseMillis(it->second, &ms) || ms <= 0) break;
      asked.kind = Asked::Kind::kSetInterval;
      asked.interval = MillisToDuration(ms);
      break;
    }
    case pb::COMMAND_TYPE_FLUSH:
      asked.kind = Asked::Kind::kFlush;
      break;
    case pb::COMMAND_TYPE_RESTART:
      asked.kind = Asked::Kind::kRestart;
      break;
    case pb::COMMAND_TYPE_UPDATE_CONFIG:
      asked.kind = Asked::Kind::kUpdateConfig;
      break;
    case pb::COMMAND_TYPE_ACK: {
      auto it = command.params().find("batch_ids");
      if (it == command.params().end()) break;
      asked.kind = Asked::Kind::kAcknowledged;
      asked.batch_ids = it->second;
      break;
    }
    default:
      break;
  }
  return asked;
}

}  // namespace zelqora::transport
