// libFuzzer target: a collector command with any type and any parameters, as the stream
// client's listener hands it over. A SET_INTERVAL applies exactly the interval its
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

#include <spdlog/sinks/null_sink.h>

#include "agent/commands.h"
#include "base/log.h"
#include "transport/client.h"

namespace {

namespace agent = zelqora::agent;
namespace transport = zelqora::transport;
namespace pb = zelqora::transport::pb;
using zelqora::base::Duration;

// No stream ever opens, and the connection task ends at its first back-off.
class NoNetwork : public transport::StreamOpener, public transport::Sleeper {
 public:
  zelqora::base::Result<std::unique_ptr<transport::StreamIO>> Open(const std::string&) override {
    return zelqora::base::Error::New("no network here");
  }
  bool Sleep(const zelqora::base::Context&, Duration) override { return false; }
};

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

// Keeps the interval of the last SET_INTERVAL; the other commands do nothing here.
class LastInterval : public agent::Commands {
 public:
  void SetInterval(Duration d) override { got = d; }
  void Flush() override {}
  void UpdateConfig() override {}
  void Restart() override {}
  std::optional<Duration> got;
};

LastInterval& Commands() {
  static auto* commands = new std::shared_ptr<LastInterval>(std::make_shared<LastInterval>());
  return **commands;
}

transport::GRPCClient& Client() {
  static NoNetwork* net = new NoNetwork;
  static std::shared_ptr<transport::GRPCClient> client = [] {
    zelqora::base::log::SetSink(std::make_shared<spdlog::sinks::null_sink_mt>());
    zelqora::config::Config cfg;
    cfg.collector_endpoint = "127.0.0.1:1";  // dialled lazily, never connected
    cfg.insecure_dev = true;
    transport::ClientOptions o;
    o.stream_opener = net;
    o.sleeper = net;
    o.commands = std::shared_ptr<agent::Commands>(&Commands(), [](agent::Commands*) {});
    auto c = transport::NewGRPCClient(cfg, {}, nullptr, nullptr, "token", o);
    if (!c.ok()) __builtin_trap();
    return c.value();
  }();
  return *client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  transport::GRPCClient& c = Client();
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

  Commands().got.reset();
  c.HandleCommandForTest(cmd);
  const std::optional<Duration> got = Commands().got;

  std::optional<Duration> want;
  if (cmd.type() == pb::COMMAND_TYPE_SET_INTERVAL) {
    auto it = cmd.params().find("interval_ms");
    if (it != cmd.params().end()) want = Expected(it->second);
  }
  if (got != want) __builtin_trap();
  return 0;
}
