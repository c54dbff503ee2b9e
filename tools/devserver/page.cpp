// The live page on the admin endpoint: the files built into the program, the JSON view the page
// polls, and the agents' figures for Prometheus.
#include <httplib.h>

#include <cstring>
#include <map>
#include <set>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "tools/devserver/prometheus.h"
#include "tools/devserver/server.h"

namespace zelqora::devserver {

// The path is the URL path with its leading slash, such as "/index.html". The size gives the
// length of the data, which is handed on as bytes and not as a C string.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  size_t size;
};
// The array's length is not known here, so an entry with a null path has to end it.
extern const EmbeddedFile kEmbeddedFiles[];  // page_files.cpp, made at build time

namespace {

using json = nlohmann::json;
using std::chrono::system_clock;

// Matches the end of the path, case-sensitively. The type has to be right because the files go out
// with nosniff: a browser then refuses a script or style sheet served as application/octet-stream
// instead of guessing.
const char* ContentType(const std::string& path) {
  auto ends = [&](const char* ext) {
    size_t n = std::strlen(ext);
    // The size test comes first, as the subtraction would wrap around for a path shorter than the
    // extension.
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// The page runs only its own files, talks only to this endpoint, and may not be framed by
// another site, which could otherwise lure clicks onto its buttons.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src "
    "'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// An agent whose newest batch arrived longer ago than three of its intervals has stopped.
bool Stale(const LiveAgent& a, system_clock::time_point now) {
  // An agent without a batch has no arrival time to judge by. A reported interval of 0 counts as
  // 60000 ms, which gives three minutes. With 10000 ms an agent is stale once more than 30 seconds
  // have passed, and at exactly 30 it is not.
  if (!a.has_batch) return true;
  uint32_t interval_ms = a.latest.agent().collection_interval_ms();
  auto interval = std::chrono::milliseconds(interval_ms > 0 ? interval_ms : 60000);
  return now - a.last_arrival > 3 * interval;
}

// Keeps the snake_case field names of the proto instead of the lowerCamelCase that protobuf prints
// by default; 64-bit integers still come out as JSON strings. On failure the result is the literal
// null, so the text can be spliced into a larger document either way.
std::string BatchJSON(const pb::MetricsBatch& b) {
  std::string out;
  google::protobuf::util::JsonPrintOptions jo;
  jo.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(b, &out, jo).ok()) return "null";
  return out;
}

}  // namespace

// The handlers for the live view and the metrics capture this, so the Server has to outlive the
// httplib server it registers them on.
void Server::InstallPage(httplib::Server& http) {
  for (const EmbeddedFile* f = kEmbeddedFiles; f->path; ++f) {
    std::string path = f->path;
    std::string pattern;  // a regular expression to httplib: the dots escaped
    // The index page is registered as "/" and not under its own name, while "/app.js" would become
    // "/app\.js". Only dots are escaped, so embedded names must hold no other regex characters.
    // The unchanged path goes to the handler, which needs its ".html" to find the type.
    for (char c : path == "/index.html" ? std::string("/") : path) {
      if (c == '.') pattern += '\\';
      pattern += c;
    }
    // Copies the path, which ends with this turn of the loop, and the pointer f, whose target is a
    // static table.
    http.Get(pattern, [f, path](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy", kPolicy);
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Cache-Control", "no-cache");
      res.set_content(reinterpret_cast<const char*>(f->data), f->size, ContentType(path));
    });
  }

  // ?agent=<id>&since=<seq>: every agent's row; the charted samples of one.
  http.Get("/admin/live", [this](const httplib::Request& req, httplib::Response& res) {
    uint64_t since = 0;
    if (req.has_param("since")) {
      const std::string v = req.get_param_value("since");
      // At most 19 digits: the largest such number, 9999999999999999999, is below the 64-bit limit
      // of 18446744073709551615, so stoull cannot throw. The digit test also refuses signs and
      // leading blanks, which stoull would accept.
      if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
        res.status = 400;
        res.set_content(R"({"error":"since is a whole number"})", "application/json");
        return;
      }
      since = std::stoull(v);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(LiveJSON(req.get_param_value("agent"), since), "application/json");
  });

  http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(system_clock::now()), "text/plain; version=0.0.4; charset=utf-8");
  });
}

// Builds one row for each known agent, plus the samples after since_seq for the agent asked for.
// The lock is held to the end because the rows are filled through pointers into streams_ and
// view_.
std::string Server::LiveJSON(const std::string& agent, uint64_t since_seq) const {
  const auto now = system_clock::now();
  json out{{"now_ms", UnixMs(now)}};
  std::string detail = "null";
  base::MutexLock lock(mu_);
  out["delivery"] = {
      {"received", delivery_.received},     {"stored", delivery_.stored},
      {"duplicates", delivery_.duplicates}, {"duplicates_dropped", delivery_.duplicates_dropped},
      {"invalid", delivery_.invalid},       {"acked_ids", delivery_.acked_ids}};
  out["ack"] = ack_;
  // The union of registered agents and those the view holds, since an id can be in one and not in
  // the other. The set removes duplicates and keeps the rows sorted by id.
  std::set<std::string> ids;
  for (const auto& [id, a] : agents_) ids.insert(id);
  for (const auto& [id, a] : view_.Agents()) ids.insert(id);
  std::map<std::string, const StreamInfo*> newest;  // the agent's latest stream
  for (const auto& [sid, s] : streams_) {
    // A later entry replaces an earlier one, so the result is the latest stream only as long as
    // streams_ is iterated in the order the streams were opened. Streams with no agent id yet are
    // left out.
    if (!s.agent_id.empty()) newest[s.agent_id] = &s;
  }
  json rows = json::array();
  for (const std::string& id : ids) {
    json row{{"agent_id", id}};
    if (auto r = agents_.find(id); r != agents_.end()) {
      row.update({{"vm_id", r->second.vm_id},
                  {"hostname", r->second.hostname},
                  {"os", r->second.os},
                  {"arch", r->second.arch},
                  {"version", r->second.version},
                  {"revoked", r->second.revoked}});
    }
    if (auto s = newest.find(id); s != newest.end()) {
      const StreamInfo& st = *s->second;
      row["stream"] = {{"id", st.id},
                       {"open", st.open},
                       {"end_status", st.end_status},
                       {"ack", st.ack},
                       {"opened_ms", UnixMs(st.opened)},
                       {"ended_ms", st.open ? 0 : UnixMs(st.ended)}};
    }
    if (const LiveAgent* a = view_.Find(id)) {
      const AgentDelivery& d = a->delivery;
      row["delivery"] = {{"received", d.received},
                         {"unique", d.Unique()},
                         {"acked", d.acked},
                         {"duplicates", d.duplicates},
                         {"dropped", d.duplicates_dropped}};
      if (a->has_batch) {
        const pb::MetricsBatch& b = a->latest;
        // What the newest batch says replaces the registered vm_id and version set above, but an
        // empty field does not. MetricsText gives the registered vm_id precedence instead.
        if (!b.vm_id().empty()) row["vm_id"] = b.vm_id();
        if (!b.agent().version().empty()) row["version"] = b.agent().version();
        row["last_arrival_ms"] = UnixMs(a->last_arrival);
        row["batch_ms"] = b.timestamp_ms();
        row["interval_ms"] = b.agent().collection_interval_ms();
        row["wal_bytes"] = b.agent().wal_bytes();
        row["stale"] = Stale(*a, now);
      }
      // Only an agent the view holds gets a detail; for an unknown id, or none, it stays null.
      // Text(json(id)) quotes and escapes the id, while the samples and the batch are inserted as
      // JSON text.
      if (id == agent) {
        detail =
            fmt::format(R"({{"agent_id":{},"samples":{},"latest":{}}})", Text(json(id)),
                        view_.Series(id, since_seq), a->has_batch ? BatchJSON(a->latest) : "null");
      }
    }
    rows.push_back(std::move(row));
  }
  out["agents"] = std::move(rows);
  out["window_ms"] = std::chrono::milliseconds(LiveView::kWindow).count();
  // The detail is JSON text already; it goes in as it stands.
  std::string text = Text(out);
  // Removes the closing brace so that one more member can follow: {"a":1} becomes
  // {"a":1,"detail":null}. This relies on out being an object with at least one member, or the
  // comma would come first.
  text.pop_back();
  return text + R"(,"detail":)" + detail + "}";
}

// Copies what it needs under the lock and formats after releasing it, so a long text does not hold
// up other users of mu_.
std::string Server::MetricsText(system_clock::time_point now) const {
  std::vector<AgentFigures> figures;
  DeliveryCounts server;
  {
    base::MutexLock lock(mu_);
    server = delivery_;
    for (const auto& [id, a] : view_.Agents()) {
      // A stopped agent is left out, so its series end instead of repeating its last values for
      // ever. The server's own totals still include its batches.
      if (Stale(a, now)) continue;
      // The initialisers follow the field order of AgentFigures. For an agent that is not
      // registered the vm_id is the batch's own, and hostname, os and arch stay empty.
      AgentFigures f{id, a.latest.vm_id(), "", "", "", a.latest, a.delivery};
      if (auto r = agents_.find(id); r != agents_.end()) {
        f.vm_id = r->second.vm_id;
        f.hostname = r->second.hostname;
        f.os = r->second.os;
        f.arch = r->second.arch;
      }
      figures.push_back(std::move(f));
    }
  }
  return PrometheusText(figures, server);
}

}  // namespace zelqora::devserver
