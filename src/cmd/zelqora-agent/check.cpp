/*
 * Runs one metric collection and a fixed series of probes, appending the results to the caller's
 * string. RunCheck drives it: the loaded configuration feeds the collection and the later probes,
 * and the registration state on disk can supply the endpoint for the collector probe. A failed
 * check does not stop the ones after it; Report remembers it and the flag becomes exit status 1.
 * The probing helpers hand errors back as text, where empty means none.
 */
#include "cmd/zelqora-agent/check.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>

#include <grpcpp/grpcpp.h>

#include "agent/metric_table.h"
#include "base/context.h"
#include "base/error.h"
#include "collector/list.h"
#include "config/config.h"
#include "platform/paths.h"
#include "registration/client.h"
#include "registration/state.h"
#include "registration/token_file.h"
#include "transport/channel_security.h"

namespace zelqora::cmd {

namespace {

constexpr auto kCollectTimeout = std::chrono::seconds(10);
constexpr std::chrono::milliseconds kHTTPTimeout{5000};
constexpr auto kConnectTimeout = std::chrono::seconds(5);

// The format must consume exactly one double. Output longer than 63 characters is cut, not
// overrun.
std::string Printf(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string FormatValue(const std::string& name, double v) {
  using agent::metric::Unit;
  const agent::metric::Row* row = agent::metric::Find(name);
  // A name without a row in the metric table is printed as a count, so 3.7 comes out as "4".
  const Unit unit = row ? row->unit : Unit::kCount;
  switch (unit) {
    case Unit::kBytes: {
      std::string s = Printf("%.0f bytes", v);
      // The larger unit is tested first, or a GiB value would stop at MiB. 1610612736 gives
      // "1610612736 bytes (1.50 GiB)"; below 1 MiB the byte count stands alone.
      if (v >= 1024.0 * 1024 * 1024) {
        s += Printf(" (%.2f GiB)", v / (1024.0 * 1024 * 1024));
      } else if (v >= 1024.0 * 1024) {
        s += Printf(" (%.2f MiB)", v / (1024.0 * 1024));
      }
      return s;
    }
    case Unit::kPercent:
      return Printf("%.2f %%", v);
    case Unit::kCount:
    case Unit::kPerSecond:
      return Printf("%.0f", v);
    default:
      return Printf("%.2f ", v) + std::string(agent::metric::UnitSymbol(unit));
  }
}

// Writes the report line by line as the checks go, and remembers whether any failed.
struct Report {
  // A reference, so RunCheck can append headings to the same string between verdicts and keep the
  // order.
  std::string& out;
  bool failed = false;
  void Line(const std::string& what, const std::string& verdict) {
    char buf[48];
    // Pads the name to 26 columns so the verdicts line up. Only the name goes through the fixed
    // buffer; the verdict is appended as a string and can be any length.
    std::snprintf(buf, sizeof buf, "%-26s ", what.c_str());
    out += buf + verdict + "\n";
  }
  void Ok(const std::string& what, const std::string& detail = "") {
    Line(what, detail.empty() ? "ok" : "ok: " + detail);
  }
  // Leaves `failed` alone, so a warning does not change the exit status.
  void Warn(const std::string& what, const std::string& reason) { Line(what, "warn: " + reason); }
  void Fail(const std::string& what, const std::string& reason) {
    failed = true;
    Line(what, "FAIL: " + reason);
  }
};

// Creates and removes a file of its own in `dir`; nothing else there is touched.
std::string ProbeWritable(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(fs::u8path(dir), ec)) return "not a directory: " + dir;
  std::random_device rd;
  // The random suffix makes a clash with an existing name unlikely, which matters because the open
  // below truncates.
  const fs::path probe = fs::u8path(dir) / (".zelqora-check-" + std::to_string(rd()));
  {
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    if (!f) return "cannot create a file in " + dir;
    f << "check\n";
    // Closed by hand because the buffered bytes may be written only now: a full disk shows up in
    // the fail() below, while an error in the destructor would be lost.
    f.close();
    if (f.fail()) {
      fs::remove(probe, ec);
      return "cannot write a file in " + dir;
    }
  }
  // remove returns false without an error when the file is already gone; that counts as a failure
  // too.
  if (!fs::remove(probe, ec) || ec) return "cannot remove the probe file it made in " + dir;
  return "";
}

// The scheme, host and port of `url` with the path "/"; empty with `err` set when unusable.
std::string HostRoot(const std::string& url, std::string& err) {
  CURLU* u = curl_url();
  std::string root;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    err = "cannot parse cmp_api_url";
  } else {
    // Setting a part to null removes it. A path of /api/v1 becomes / and a query is dropped, while
    // scheme, host and port stay. Dropping user and password also keeps them out of the report,
    // which prints this URL.
    curl_url_set(u, CURLUPART_PATH, "/", 0);
    curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    char* s = nullptr;
    // curl allocates the string, so it is copied into `root` and released with curl_free.
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
      root = s;
      curl_free(s);
    } else {
      err = "cannot parse cmp_api_url";
    }
  }
  curl_url_cleanup(u);
  return root;
}

}  // namespace

std::string FormatMetrics(const agent::Metrics& metrics) {
  std::string out;
  for (const auto& m : metrics) {
    std::string labels;
    if (m.labels) {
      for (const auto& [k, v] : *m.labels) {
        if (!labels.empty()) labels += ",";
        labels += k + "=" + v;
      }
    }
    char head[160];
    // Overlong names or labels are cut at 159 characters in total; the value is appended
    // separately and so is still printed.
    std::snprintf(head, sizeof head, "%-24s %-36s ", m.name.c_str(), labels.c_str());
    out += head + FormatValue(m.name, m.value) + "\n";
  }
  return out;
}

int RunCheck(const std::string& config_path, std::string& out) {
  Report r{out};

  config::Config cfg;
  std::string config_verdict;
  bool config_failed = false, config_missing = false;
  // The outcome is kept in flags and reported later, because the metrics table comes first and
  // needs a usable `cfg`. Both a missing and a broken file fall back to defaults here, but the
  // first ends as a warning and the second as a failure.
  if (auto loaded = config::Load(config_path, collector::Switches()); loaded.ok()) {
    cfg = std::move(*loaded);
  } else if (loaded.error().Is(base::ErrNotExist())) {
    config_missing = true;
    cfg = config::Defaults();
  } else {
    config_failed = true;
    config_verdict = loaded.error().Message();
    cfg = config::Defaults();
  }

  out += "Metrics a batch would carry:\n";
  auto registry = collector::NewRegistry(collector::Sources{cfg});
  agent::Metrics metrics = registry->CollectAll(base::Context::Background(), kCollectTimeout);
  out += FormatMetrics(metrics);
  out += std::to_string(metrics.size()) + " metrics\n\nChecks:\n";

  if (config_failed) {
    r.Fail("configuration", config_verdict);
  } else if (config_missing) {
    r.Warn("configuration", "not found at " + config_path + ", using defaults");
  } else {
    r.Ok("configuration", "parsed " + config_path);
  }

  const std::string root = platform::DataRoot();
  if (std::string err = ProbeWritable(root); err.empty()) {
    r.Ok("data root writable", root);
  } else {
    r.Fail("data root writable", err);
  }

  const std::string state_path = platform::DefaultStatePath();
  const std::string token_path =
      cfg.refresh_token_file.empty() ? platform::DefaultTokenPath() : cfg.refresh_token_file;
  std::string registered_endpoint;
  // A token is looked for only when the state does not exist. State that is there but cannot be
  // loaded fails at once, even if a token is waiting.
  auto state = registration::LoadState(state_path);
  if (state.ok()) {
    registered_endpoint = state->collector_endpoint;
    r.Ok("registration", "state present (agent " + state->agent_id + ")");
  } else if (!state.error().Is(base::ErrNotExist())) {
    r.Fail("registration", "unreadable state at " + state_path);
  } else {
    // Read as the bootstrap reads it, so that a file it would not send is no "ok" here.
    auto raw = registration::ReadTokenFile(token_path);
    // A read error is carried over into `token`, so token.ok() covers both steps. `raw` then tells
    // the two failures apart: read but not decodable, or not readable at all.
    auto token =
        raw.ok() ? registration::DecodeTokenFile(*raw) : base::Result<std::string>(raw.error());
    if (token.ok()) {
      r.Ok("registration", "token waiting in " + token_path);
    } else if (raw.ok()) {
      r.Fail("registration", "no state at " + state_path + " and the token file " + token_path +
                                 " is not usable (" + token.error().Message() + ")");
    } else {
      r.Fail("registration", "no state at " + state_path + " and no token in " + token_path);
    }
  }

  if (cfg.cmp_api_url.empty()) {
    r.Fail("control plane reachable", "cmp_api_url is not set");
  } else if (base::Error refused = registration::CheckAPIURL(cfg.cmp_api_url)) {
    // Start-up refuses to send credentials there, so reachable or not it is of no use.
    r.Fail("control plane reachable", "refused: " + refused.Message());
  } else {
    std::string err;
    const std::string url = HostRoot(cfg.cmp_api_url, err);
    // An empty message from Probe means success. If HostRoot failed, the probe is skipped and
    // `url` is empty, so the verdict below shows the error without a URL in front.
    if (err.empty()) err = registration::Probe(url, kHTTPTimeout).Message();
    if (err.empty()) {
      r.Ok("control plane reachable", url);
    } else {
      r.Fail("control plane reachable", url.empty() ? err : url + ": " + err);
    }
  }

  // Stored back into `cfg` so that the credentials below are built from a configuration holding
  // the resolved endpoint.
  cfg.collector_endpoint = config::ResolveCollectorEndpoint(cfg, registered_endpoint);
  const std::string& endpoint = cfg.collector_endpoint;
  if (endpoint.empty()) {
    // Only a warning: an agent with a token waiting but no endpoint yet can still pass the check.
    r.Warn("collector reachable", "no endpoint known until the agent registers");
  } else {
    auto channel = grpc::CreateChannel(endpoint, transport::TransportCredentials(cfg));
    // CreateChannel does not connect by itself; this call starts the attempt and blocks until the
    // channel is ready or 5 seconds have passed. No RPC is sent.
    const bool up = channel->WaitForConnected(std::chrono::system_clock::now() + kConnectTimeout);
    if (up) {
      r.Ok("collector reachable", endpoint);
    } else {
      r.Fail("collector reachable",
             endpoint + ": no connection within " + std::to_string(kConnectTimeout.count()) + " s");
    }
  }

  out += r.failed ? "\nSome checks failed.\n" : "\nAll checks passed.\n";
  return r.failed ? 1 : 0;
}

}  // namespace zelqora::cmd
