#include "config/config.h"


#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/quote.h"
#include "platform/paths.h"

namespace zelqora::config {

namespace {

// A decoding failure with the position of the offending node.
struct DecodeError {
  std::string message;
};

std::string Where(const YAML::Node& n) {
  YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return "line " + std::to_string(m.line + 1) + ": ";
}

[[noreturn]] void Fail(const YAML::Node& n, const std::string& key, const std::string& what) {
  throw DecodeError{Where(n) + "cannot decode " + base::Quote(n.IsScalar() ? n.Scalar() : "") +
                    " as " + what + " for key " + base::Quote(key)};
}

void Str(const YAML::Node& map, const char* key, std::string& out) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) Fail(n, key, "a string");
  out = n.Scalar();
}

void Bool(const YAML::Node& map, const char* key, bool& out) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return;
  bool v;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) Fail(n, key, "a boolean");
  out = v;
}

void Int(const YAML::Node& map, const char* key, int64_t& out) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return;
  int64_t v;
  if (!n.IsScalar() || !YAML::convert<int64_t>::decode(n, v)) Fail(n, key, "an integer");
  out = v;
}

void Dur(const YAML::Node& map, const char* key, base::Duration& out) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) Fail(n, key, "a duration");
  auto d = base::ParseDuration(n.Scalar());
  if (!d.ok()) throw DecodeError{Where(n) + d.error().Message() + " for key " + base::Quote(key)};
  out = *d;
}

// The node of a nested section, or an empty node when the key is absent or null.
YAML::Node Section(const YAML::Node& map, const char* key) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return YAML::Node();
  if (!n.IsMap()) Fail(n, key, "a mapping");
  return n;
}

void Decode(const YAML::Node& root, Config& c) {
  Str(root, "agent_id", c.AgentID);
  Str(root, "vm_id", c.VmID);
  Str(root, "region", c.Region);
  Str(root, "org_id", c.OrgID);
  Str(root, "collector_endpoint", c.CollectorEndpoint);
  Str(root, "collector_endpoint_override", c.CollectorEndpointOverride);
  Bool(root, "insecure_dev", c.InsecureDev);
  Str(root, "refresh_token_file", c.RefreshTokenFile);
  Str(root, "cmp_api_url", c.CmpAPIURL);
  Dur(root, "collect_interval", c.CollectInterval);
  Dur(root, "push_interval", c.PushInterval);
  if (YAML::Node s = Section(root, "collectors")) {
    Bool(s, "cpu", c.Collectors.CPU);
    Bool(s, "memory", c.Collectors.Memory);
    Bool(s, "disk", c.Collectors.Disk);
    Bool(s, "network", c.Collectors.Network);
    Bool(s, "system", c.Collectors.System);
    Str(s, "gpu", c.Collectors.GPU);
    Bool(s, "process", c.Collectors.Process);
  }
  if (YAML::Node s = Section(root, "process")) {
    Int(s, "top_n", c.Process.TopN);
    Str(s, "sort_by", c.Process.SortBy);
  }
  if (YAML::Node s = Section(root, "wal")) {
    Str(s, "dir", c.WAL.Dir);
    Int(s, "max_size_mb", c.WAL.MaxSizeMB);
  }
  if (YAML::Node s = Section(root, "logging")) {
    Str(s, "level", c.Logging.Level);
    Str(s, "format", c.Logging.Format);
  }
}

// Values written as zero mean "use the default"; booleans and negative numbers stay as written.
void RestoreDefaults(Config& c) {
  using std::chrono::seconds;
  if (c.CollectInterval.count() == 0) c.CollectInterval = seconds(60);
  if (c.PushInterval.count() == 0) c.PushInterval = seconds(60);
  if (c.WAL.MaxSizeMB == 0) c.WAL.MaxSizeMB = 100;
  if (c.WAL.Dir.empty()) c.WAL.Dir = platform::DefaultWALDir();
  if (c.Logging.Level.empty()) c.Logging.Level = "info";
  if (c.Logging.Format.empty()) c.Logging.Format = "json";
  if (c.Collectors.GPU.empty()) c.Collectors.GPU = "auto";
  if (c.Process.TopN == 0) c.Process.TopN = 10;
  if (c.Process.SortBy.empty()) c.Process.SortBy = "cpu";
}

}  // namespace

Config defaults() {
  Config c;
  c.WAL.Dir = platform::DefaultWALDir();
  return c;
}

base::Result<Config> Parse(const std::string& text, const std::string& path) {
  Config c = defaults();
  try {
    YAML::Node root = YAML::Load(text);
    if (root && !root.IsNull()) {
      if (!root.IsMap()) {
        throw DecodeError{Where(root) + "the configuration must be a mapping of keys to values"};
      }
      Decode(root, c);
    }
  } catch (const DecodeError& e) {
    return base::Wrap("config: parse YAML " + base::Quote(path), base::Error::New(e.message));
  } catch (const YAML::Exception& e) {
    return base::Wrap("config: parse YAML " + base::Quote(path), base::Error::New(e.what()));
  }
  RestoreDefaults(c);
  return c;
}

base::Result<Config> Load(const std::string& path) {
  if (path.empty()) return defaults();
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::Wrap("config: read file " + base::Quote(path), text.error());
  return Parse(*text, path);
}

std::string ResolveCollectorEndpoint(const Config& cfg, const std::string& registered) {
  if (!cfg.CollectorEndpointOverride.empty()) return cfg.CollectorEndpointOverride;
  if (!registered.empty()) return registered;
  return cfg.CollectorEndpoint;
}

}  // namespace zelqora::config
