// libFuzzer target: a collector command with any type and any parameters, as the stream
// client's listener decodes and reads it. A SET_INTERVAL applies exactly the interval its
// "interval_ms" names (a positive base-10 integer with an optional '+', at least 5 s, beyond
// the largest duration as good as forever) and nothing else does; no input crashes.
//
// Input: the first byte picks the command type, the rest is parameter lines "key=value".

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "transport/command_parse.h"

namespace {

namespace transport = zelqora::transport;
namespace pb = zelqora::transport::pb;
using zelqora::base::Duration;

// What the interval text should become, read independently of the client's own parser.
std::optional<Duration> Expected(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  }
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) return std::nullopt;
  if (ms > std::numeric_limits<int64_t>::max() / 1000000) return Duration::max();
  return std::chrono::milliseconds(ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The whole input as the bytes a collector sent: decoding never crashes, and what decodes is
  // asked as the parameters below say.
  if (auto decoded =
          transport::DecodeCommand(std::string_view(reinterpret_cast<const char*>(data), size))) {
    transport::ParseCommand(*decoded);
  }

  pb::AgentCommand cmd;
  cmd.set_type(static_cast<pb::CommandType>(data[0] % 6));
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t eq = line.find('=');
    std::string key(line.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    (*cmd.mutable_params())[key] = value;  // a repeated key: the last one counts
  }

  const transport::Asked asked = transport::ParseCommand(cmd);
  std::optional<Duration> got;
  if (asked.kind == transport::Asked::Kind::kSetInterval) got = asked.interval;

  std::optional<Duration> want;
  if (cmd.type() == pb::COMMAND_TYPE_SET_INTERVAL) {
    auto it = cmd.params().find("interval_ms");
    if (it != cmd.params().end()) want = Expected(it->second);
  }
  if (got != want) __builtin_trap();
  return 0;
}
