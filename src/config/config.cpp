/*
 * Turns YAML text into a Config. Load reads the file and hands its text to Parse, which starts
 * from Defaults, lets Decode overwrite the fields that the text mentions, and then has
 * RestoreDefaults replace zero and empty values. The typed readers report a bad value by throwing,
 * and Parse converts those exceptions into a wrapped error, so they must run inside its try block.
 * The functions after Load answer questions about configured values without changing them.
 */
#include "config/config.h"

#include <algorithm>
#include <cstdint>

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

// Only a scalar has text to quote; for a sequence or a mapping the quoted part is empty.
[[noreturn]] void Fail(const YAML::Node& n, const std::string& key, const std::string& what) {
  throw DecodeError{Where(n) + "cannot decode " + base::Quote(n.IsScalar() ? n.Scalar() : "") +
                    " as " + what + " for key " + base::Quote(key)};
}

void Str(const YAML::Node& map, const char* key, std::string& out) {
  YAML::Node n = map[key];
  // Returning before `out` is touched is what keeps the default for an absent or null key; the
  // other typed readers do the same.
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) Fail(n, key, "a string");
  out = n.Scalar();
}

void Bool(const YAML::Node& map, const char* key, bool& out) {
  YAML::Node n = map[key];
  if (!n || n.IsNull()) return;
  // Decoded into a local first, so `out` changes only after a successful conversion.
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
  // Passes on the parser's own message instead of the general one from Fail, with position and key
  // added.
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

// Keeps a switch only when it differs from its default, so that two files that switch the same
// collectors on compare equal however they say it.
void Switch(const YAML::Node& section, const CollectorSwitch& sw, Collectors& out) {
  std::string key(sw.name);
  std::string value;
  if (sw.probing) {
    Str(section, key.c_str(), value);
  } else {
    // Starting from the default makes an absent key compare equal below and store nothing. With
    // default "true", a written false is stored as "false" and a written true is not stored.
    bool on = sw.default_value == "true";
    Bool(section, key.c_str(), on);
    value = on ? "true" : "false";
  }
  // An empty text is the zero value: the default.
  if (!value.empty() && value != sw.default_value) out[key] = std::move(value);
}

// The first bad value throws and ends the decoding, so `c` may be half filled at that point; Parse
// then returns the error and drops it.
void Decode(const YAML::Node& root, std::span<const CollectorSwitch> switches, Config& c) {
  Str(root, "agent_id", c.agent_id);
  Str(root, "vm_id", c.vm_id);
  Str(root, "region", c.region);
  Str(root, "org_id", c.org_id);
  Str(root, "collector_endpoint", c.collector_endpoint);
  Str(root, "collector_endpoint_override", c.collector_endpoint_override);
  Bool(root, "insecure_dev", c.insecure_dev);
  Str(root, "refresh_token_file", c.refresh_token_file);
  Str(root, "cmp_api_url", c.cmp_api_url);
  Dur(root, "collect_interval", c.collect_interval);
  Dur(root, "push_interval", c.push_interval);
  if (YAML::Node s = Section(root, "collectors")) {
    for (const CollectorSwitch& sw : switches) Switch(s, sw, c.collectors);
  }
  if (YAML::Node s = Section(root, "process")) {
    Int(s, "top_n", c.process.top_n);
    Str(s, "sort_by", c.process.sort_by);
  }
  if (YAML::Node s = Section(root, "wal")) {
    Str(s, "dir", c.wal.dir);
    Int(s, "max_size_mb", c.wal.max_size_mb);
    Dur(s, "settle_window", c.wal.settle_window);
  }
  if (YAML::Node s = Section(root, "logging")) {
    Str(s, "level", c.logging.level);
    Str(s, "format", c.logging.format);
  }
}

// Values written as zero mean "use the default"; booleans and negative numbers stay as written.
void RestoreDefaults(Config& c) {
  using std::chrono::seconds;
  if (c.collect_interval.count() == 0) c.collect_interval = seconds(60);
  if (c.push_interval.count() == 0) c.push_interval = seconds(60);
  if (c.wal.max_size_mb == 0) c.wal.max_size_mb = 100;
  if (c.wal.dir.empty()) c.wal.dir = platform::DefaultWALDir();
  if (c.wal.settle_window.count() == 0) c.wal.settle_window = kDefaultSettleWindow;
  // Must follow the zero check: a written 0 becomes 2 minutes, while 10 seconds or a negative
  // duration is raised to 30 seconds. In the reverse order 0 would end up as 30 seconds.
  if (c.wal.settle_window < kMinSettleWindow) c.wal.settle_window = kMinSettleWindow;
  if (c.logging.level.empty()) c.logging.level = "info";
  if (c.logging.format.empty()) c.logging.format = "json";
  if (c.process.top_n == 0) c.process.top_n = kDefaultTopN;
  if (c.process.sort_by.empty()) c.process.sort_by = kDefaultSortBy;
}

}  // namespace

Config Defaults() {
  Config c;
  // The other defaults are member initializers; this one is asked of the platform at run time.
  c.wal.dir = platform::DefaultWALDir();
  return c;
}

base::Result<Config> Parse(const std::string& text, const std::string& path,
                           std::span<const CollectorSwitch> switches) {
  Config c = Defaults();
  try {
    YAML::Node root = YAML::Load(text);
    // An empty document loads as null and is accepted, which leaves the defaults.
    if (root && !root.IsNull()) {
      if (!root.IsMap()) {
        throw DecodeError{Where(root) + "the configuration must be a mapping of keys to values"};
      }
      Decode(root, switches, c);
    }
  } catch (const DecodeError& e) {
    // DecodeError does not derive from YAML::Exception, so it needs its own handler; the next one
    // takes the library's errors, such as bad syntax.
    return base::Wrap("config: parse YAML " + base::Quote(path), base::Error::New(e.message));
  } catch (const YAML::Exception& e) {
    return base::Wrap("config: parse YAML " + base::Quote(path), base::Error::New(e.what()));
  }
  RestoreDefaults(c);
  return c;
}

base::Result<Config> Load(const std::string& path, std::span<const CollectorSwitch> switches) {
  if (path.empty()) return Defaults();
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::Wrap("config: read file " + base::Quote(path), text.error());
  return Parse(*text, path, switches);
}

std::string_view SwitchValue(const Collectors& collectors, const CollectorSwitch& sw) {
  auto it = collectors.find(sw.name);
  // The view points into `collectors` or at the switch's default text, so it must not outlive
  // them.
  return it == collectors.end() ? sw.default_value : std::string_view(it->second);
}

ProcessRanking EffectiveProcessRanking(int64_t top_n, std::string_view sort_by) {
  ProcessRanking r;
  // The limit is applied in 64 bits before the cast; casting first would turn 2^40 into 0. A count
  // below 1 leaves the initial 10 in place.
  if (top_n >= 1) r.top_n = static_cast<int>(std::min<int64_t>(top_n, INT32_MAX));
  if (sort_by == "cpu" || sort_by == "memory") r.sort_by = sort_by;
  return r;
}

std::string ResolveCollectorEndpoint(const Config& cfg, const std::string& registered) {
  if (!cfg.collector_endpoint_override.empty()) return cfg.collector_endpoint_override;
  if (!registered.empty()) return registered;
  return cfg.collector_endpoint;
}

}  // namespace zelqora::config
