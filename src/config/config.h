#pragma once
// The agent's configuration record, read from a YAML file ("vm-agent.yaml" in the data root).
// Keys that are absent keep their defaults, also inside nested sections; unknown keys are
// ignored. Durations are written with units ("30s", "1m30s"); a bare number is rejected.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace zelqora::config {

// One collector's switch in the "collectors" section, as the list of collectors gives it: the
// key is the collector's name. A boolean switch takes only YAML booleans; a probing switch takes
// any text: "true" and "false" as they are, anything else means on when the collector finds
// what it needs.
struct CollectorSwitch {
  std::string_view name;
  std::string_view default_value;  // "true", "false", or for a probing switch "auto"
  bool probing = false;
};

// The switches the file sets to something other than their default, by collector name:
// "true" or "false" for a boolean switch, the text as written for a probing one. Keys that are
// not switches are ignored.
using Collectors = std::map<std::string, std::string, std::less<>>;

// The value of `sw` in `collectors`: what the file says, else its default.
std::string_view SwitchValue(const Collectors& collectors, const CollectorSwitch& sw);

// How the process collector ranks processes and how many it reports.
inline constexpr int kDefaultTopN = 10;
// A dead connection shows within about 30 s here (keepalive timeout and retransmissions); a
// collector that stops reading is noticed only by the window itself.
inline constexpr base::Duration kDefaultSettleWindow = std::chrono::minutes(2);
inline constexpr base::Duration kMinSettleWindow = std::chrono::seconds(30);
inline constexpr char kDefaultSortBy[] = "cpu";

struct ProcessConfig {
  int64_t top_n = kDefaultTopN;
  std::string sort_by = kDefaultSortBy;
  bool operator==(const ProcessConfig&) const = default;
};

// The ranking the process collector uses for what the file says: top_n below 1 means 10 (and
// more than an int holds means the largest int); a sort_by other than exactly "cpu" or
// "memory" means "cpu". The Config itself keeps what the file says (Load only turns zero and
// empty into the defaults).
struct ProcessRanking {
  int top_n = kDefaultTopN;
  std::string sort_by = kDefaultSortBy;
};
ProcessRanking EffectiveProcessRanking(int64_t top_n, std::string_view sort_by);

struct WALConfig {
  std::string dir;
  int64_t max_size_mb = 100;
  // Without acknowledgements from the collector, how long a stream must stay healthy after a
  // batch's write before the batch leaves the log. Longer than the time the machine takes to
  // notice a dead connection; never below kMinSettleWindow.
  base::Duration settle_window = kDefaultSettleWindow;
  bool operator==(const WALConfig&) const = default;
};

struct LoggingConfig {
  std::string level = "info";
  std::string format = "json";
  bool operator==(const LoggingConfig&) const = default;
};

struct Config {
  std::string agent_id;
  std::string vm_id;
  std::string region;
  std::string org_id;
  std::string collector_endpoint;
  std::string collector_endpoint_override;
  bool insecure_dev = false;
  std::string refresh_token_file;
  std::string cmp_api_url;
  base::Duration collect_interval = std::chrono::seconds(60);
  base::Duration push_interval = std::chrono::seconds(60);
  config::Collectors collectors;
  ProcessConfig process;
  WALConfig wal;
  LoggingConfig logging;
  bool operator==(const Config&) const = default;
};

// The built-in defaults; WAL.Dir is DefaultWALDir() at the moment of the call.
Config Defaults();

// Loads the file at `path` over the defaults; the "collectors" section holds `switches`. An
// empty path returns the defaults without touching any file. Errors: "config: read file %q: <os
// error>" (a missing file keeps base::ErrNotExist() as its cause) and "config: parse YAML %q:
// <reader error>".
base::Result<Config> Load(const std::string& path, std::span<const CollectorSwitch> switches);

// The same, from YAML text already in memory; `path` only names it in errors.
base::Result<Config> Parse(const std::string& text, const std::string& path,
                           std::span<const CollectorSwitch> switches);

// The endpoint to use: the override, else the one recorded at registration, else the
// configured one (which may be empty).
std::string ResolveCollectorEndpoint(const Config& cfg, const std::string& registered);

}  // namespace zelqora::config
