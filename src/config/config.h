#pragma once
// The agent's configuration record, read from a YAML file ("vm-agent.yaml" in the data root).
// Keys that are absent keep their defaults, also inside nested sections; unknown keys are
// ignored. Durations are written with units ("30s", "1m30s"); a bare number is rejected.

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace zelqora::config {

struct Collectors {
  bool CPU = true;
  bool Memory = true;
  bool Disk = true;
  bool Network = true;
  bool System = true;
  std::string GPU = "auto";  // "true", "false", anything else means probe
  bool Process = false;
  bool operator==(const Collectors&) const = default;
};

struct ProcessConfig {
  int64_t TopN = 10;
  std::string SortBy = "cpu";
  bool operator==(const ProcessConfig&) const = default;
};

struct WALConfig {
  std::string Dir;
  int64_t MaxSizeMB = 100;
  bool operator==(const WALConfig&) const = default;
};

struct LoggingConfig {
  std::string Level = "info";
  std::string Format = "json";
  bool operator==(const LoggingConfig&) const = default;
};

struct Config {
  std::string AgentID;
  std::string VmID;
  std::string Region;
  std::string OrgID;
  std::string CollectorEndpoint;
  std::string CollectorEndpointOverride;
  bool InsecureDev = false;
  std::string RefreshTokenFile;
  std::string CmpAPIURL;
  base::Duration CollectInterval = std::chrono::seconds(60);
  base::Duration PushInterval = std::chrono::seconds(60);
  config::Collectors Collectors;
  ProcessConfig Process;
  WALConfig WAL;
  LoggingConfig Logging;
  bool operator==(const Config&) const = default;
};

// The built-in defaults; WAL.Dir is DefaultWALDir() at the moment of the call.
Config defaults();

// Loads the file at `path` over the defaults. An empty path returns the defaults without
// touching any file. Errors: "config: read file %q: <os error>" (a missing file keeps
// base::ErrNotExist() as its cause) and "config: parse YAML %q: <reader error>".
base::Result<Config> Load(const std::string& path);

// The same, from YAML text already in memory; `path` only names it in errors.
base::Result<Config> Parse(const std::string& text, const std::string& path);

// The endpoint to use: the override, else the one recorded at registration, else the
// configured one (which may be empty).
std::string ResolveCollectorEndpoint(const Config& cfg, const std::string& registered);

}  // namespace zelqora::config
