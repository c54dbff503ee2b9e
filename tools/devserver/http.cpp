// The HTTP halves of the development server: the control-plane API the agent registers and
// refreshes its tokens with, and the admin endpoint that drives the server at run time.
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "platform/loopback.h"
#include "tools/devserver/server.h"

namespace zelqora::devserver {

namespace {

using json = nlohmann::json;

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void BadRequest(httplib::Response& res, const std::string& why) {
  Reply(res, 400, json{{"error", why}});
}

// The request body as a JSON object; an empty body reads as {}.
bool ParseBody(const httplib::Request& req, httplib::Response& res, json* out) {
  if (req.body.empty()) {
    *out = json::object();
    return true;
  }
  *out = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, malformed text gives a discarded value, which is not an object either, so
  // broken JSON and valid non-objects such as [1] end in the same 400.
  if (!out->is_object()) {
    BadRequest(res, "body is not a JSON object");
    return false;
  }
  return true;
}

// A missing member and one of another type both read as "". Handlers that must tell absent from
// wrong ask body.contains first, so {"ack": true} is refused rather than ignored.
std::string StringMember(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Binds without listening, so that the caller learns the real port or the error before it starts a
// thread. The outputs are written only on success.
base::Error BindServer(httplib::Server& http, const std::string& listen, std::string* host_out,
                       int* port_out) {
  // The last colon splits off the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]" and, once the brackets are off, "::1".
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return base::Error::New("address " + listen + ": missing port");
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  int port = std::atoi(listen.c_str() + colon + 1);
  if (port == 0) {
    port = http.bind_to_any_port(host);
    if (port <= 0) return base::Error::New("cannot listen on " + listen);
  } else if (!http.bind_to_port(host, port)) {
    return base::Error::New("cannot listen on " + listen);
  }
  *host_out = host;
  *port_out = port;
  return {};
}

// A stop() that comes before the listening thread is running would be lost, and the thread
// would then wait in accept() for ever.
void WaitRunning(httplib::Server& http) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!http.is_running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string BaseURL(const char* scheme, const std::string& host, int port) {
  // An IPv6 host needs its brackets back in a URL: "::1" and 8080 become "[::1]:8080" after the
  // scheme.
  if (host.find(':') != std::string::npos) return fmt::format("{}://[{}]:{}", scheme, host, port);
  return fmt::format("{}://{}:{}", scheme, host, port);
}

std::optional<HTTPMode> ParseHTTPMode(const std::string& s) {
  if (s == "normal") return HTTPMode::kNormal;
  if (s == "401") return HTTPMode::kUnauthorized;
  if (s == "500") return HTTPMode::kServerError;
  return std::nullopt;
}

// True means that the reply is set and the handler must return at once; false leaves the response
// untouched for the normal path.
bool AnswerByMode(HTTPMode mode, httplib::Response& res) {
  switch (mode) {
    case HTTPMode::kUnauthorized:
      Reply(res, 401, json{{"error", "unauthorized (devserver mode)"}});
      return true;
    case HTTPMode::kServerError:
      Reply(res, 500, json{{"error", "internal error (devserver mode)"}});
      return true;
    case HTTPMode::kNormal:
      return false;
  }
  return false;
}

// Whether `authority` ("host:port" as in a Host header or a URL) names the loopback on `port`.
bool IsLoopbackAuthority(const std::string& authority, int port) {
  std::string host, rest;
  // Brackets are handled first since an IPv6 host has colons: "[::1]:8080" splits into "::1" and
  // ":8080", "localhost:8080" into "localhost" and ":8080". A bare "::1" has its first colon at 0,
  // so its host is empty and it is refused.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string::npos ? "" : authority.substr(colon);
  }
  if (host.empty() || !platform::IsLoopbackHost(host)) return false;
  // Clients leave out the port when it is the default of http, so no port means 80.
  if (rest.empty()) return port == 80;
  return rest == ":" + std::to_string(port);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Decides from the method, three headers and the port alone, without touching server state,
// whether an admin request may go on; nullopt lets it through. Host is checked for every method,
// Origin only when sent, and Content-Type only for POST.
std::optional<AdminRefusal> CheckAdminRequest(const std::string& method, const std::string& host,
                                              const std::string& origin,
                                              const std::string& content_type, int port) {
  if (!IsLoopbackAuthority(host, port)) {
    return AdminRefusal{403,
                        "the admin endpoint answers only requests addressed to the loopback "
                        "on its own port (Host header)"};
  }
  const std::string scheme = "http://";
  // Command-line clients usually send no Origin, so an empty one passes. The scheme is compared in
  // lower case and then cut off the original text by its length, which lowering does not change.
  // An Origin of "null" has no http scheme and is refused.
  if (!origin.empty() && (Lower(origin).rfind(scheme, 0) != 0 ||
                          !IsLoopbackAuthority(origin.substr(scheme.size()), port))) {
    return AdminRefusal{403, "the admin endpoint answers only its own pages (Origin header)"};
  }
  // A page of another origin can post form or plain-text bodies without asking first, but
  // application/json makes the browser send a preflight request.
  if (method == "POST") {
    // Parameters and case do not count: "Application/JSON; charset=utf-8" is compared as
    // "application/json". Without a semicolon find gives npos and substr keeps the whole value.
    std::string type = Lower(content_type.substr(0, content_type.find(';')));
    type.erase(0, type.find_first_not_of(" \t"));
    type.erase(type.find_last_not_of(" \t") + 1);
    if (type != "application/json") {
      return AdminRefusal{415, "admin calls take Content-Type: application/json"};
    }
  }
  return std::nullopt;
}

// Takes an enum number or a name, in upper or lower case and with or without the prefix: "x_y" and
// "command_type_x_y" both look up COMMAND_TYPE_X_Y. A number is cast as it is, without checking
// that the enum names it.
std::optional<pb::CommandType> ParseCommandType(const std::string& text) {
  if (!text.empty() && std::all_of(text.begin(), text.end(), ::isdigit)) {
    return static_cast<pb::CommandType>(std::stoi(text));
  }
  std::string upper;
  for (char c : text)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (upper.rfind("COMMAND_TYPE_", 0) != 0) upper = "COMMAND_TYPE_" + upper;
  pb::CommandType t;
  if (pb::CommandType_Parse(upper, &t)) return t;
  return std::nullopt;
}

// The order of the steps matters: routes come before the listener, so no early request misses one,
// and the bind comes before the thread, so a taken port is returned as an error and http_base_
// holds the port really bound.
base::Error Server::StartHTTP() {
  if (UseTLS()) {
    http_ = std::make_unique<httplib::SSLServer>(opts_.tls_cert_file.c_str(),
                                                 opts_.tls_key_file.c_str());
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  // An SSLServer does not throw on a certificate or key that it cannot load; it only turns
  // invalid.
  if (!http_->is_valid()) return base::Error::New("devserver: control plane: bad TLS files");
  // One request per connection: a kept-alive idle connection would hold Stop for seconds.
  http_->set_keep_alive_max_count(1);
  InstallControlPlane(*http_);
  std::string host;
  int port = 0;
  if (base::Error err = BindServer(*http_, opts_.http_listen, &host, &port)) {
    return base::Wrap("devserver: control plane", err);
  }
  http_base_ = BaseURL(UseTLS() ? "https" : "http", host, port);
  http_thread_ = std::thread([this] { http_->listen_after_bind(); });
  WaitRunning(*http_);
  PrintLine("control plane listening on " + http_base_);
  return {};
}

base::Error Server::StartAdmin() {
  std::string host;
  size_t colon = opts_.admin_listen.rfind(':');
  host = colon == std::string::npos ? "" : opts_.admin_listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (!platform::IsLoopbackHost(host)) {
    return base::Error::New("devserver: admin endpoint must listen on loopback, not " +
                            opts_.admin_listen);
  }
  admin_ = std::make_unique<httplib::Server>();
  admin_->set_keep_alive_max_count(1);
  InstallAdmin(*admin_);
  int port = 0;
  if (base::Error err = BindServer(*admin_, opts_.admin_listen, &host, &port)) {
    return base::Wrap("devserver: admin", err);
  }
  admin_base_ = BaseURL("http", host, port);
  // The pre-routing handler compares Host and Origin with admin_port_, so it must hold the bound
  // port before the listening thread starts. With port 0 in the options, the number is known only
  // now.
  admin_port_ = port;
  admin_thread_ = std::thread([this] { admin_->listen_after_bind(); });
  WaitRunning(*admin_);
  PrintLine("admin listening on " + admin_base_);
  return {};
}

// The admin server goes first because its mode handler can call StartCollector: once its thread is
// joined, no admin request can bring the collector back after StopCollector. The null and joinable
// checks cover a server that was not started and a thread already joined.
void Server::Stop() {
  if (admin_) admin_->stop();
  if (admin_thread_.joinable()) admin_thread_.join();
  if (http_) http_->stop();
  if (http_thread_.joinable()) http_thread_.join();
  StopCollector();
}

void Server::InstallControlPlane(httplib::Server& http) {
  http.Post("/api/v1/agent/register", [this](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!ParseBody(req, res, &body)) return;
    AgentRecord rec;
    {
      base::MutexLock lock(mu_);
      // Checked before the token is looked at, so a registration refused by the 401 or 500 mode
      // leaves its token usable for a retry.
      if (AnswerByMode(register_mode_, res)) return;
    }
    std::string token = StringMember(body, "registration_token");
    std::string refresh = "rt-" + RandomHex(24);
    std::string collector =
        opts_.collector_endpoint.empty() ? GRPCAddress() : opts_.collector_endpoint;
    {
      base::MutexLock lock(mu_);
      // erase both tests and uses up the token under one lock, so two requests with the same token
      // cannot both succeed.
      if (token.empty() || unused_tokens_.erase(token) == 0) {
        Reply(res, 401, json{{"error", "unknown or already used registration token"}});
        return;
      }
      // One counter numbers both ids: 7 gives agent-0007 and vm-0007. Four digits are a minimum,
      // so 12345 gives agent-12345.
      rec.agent_id = fmt::format("agent-{:04d}", next_agent_);
      rec.vm_id = fmt::format("vm-{:04d}", next_agent_);
      ++next_agent_;
      rec.refresh_token = refresh;
      rec.hostname = StringMember(body, "hostname");
      rec.os = StringMember(body, "os");
      rec.arch = StringMember(body, "arch");
      rec.version = StringMember(body, "agent_version");
      agents_[rec.agent_id] = rec;
    }
    Record(Activity::kRegistration, std::chrono::system_clock::now());
    PrintLine(fmt::format("registered {} (host {}, {}/{}, version {})", rec.agent_id, rec.hostname,
                          rec.os, rec.arch, rec.version));
    Reply(res, 200,
          json{{"agent_id", rec.agent_id},
               {"refresh_token", rec.refresh_token},
               {"collector_endpoint", collector},
               {"vm_id", rec.vm_id},
               {"org_id", opts_.org_id},
               {"region", opts_.region}});
  });

  http.Post("/api/v1/agent/token/refresh", [this](const httplib::Request& req,
                                                  httplib::Response& res) {
    json body;
    if (!ParseBody(req, res, &body)) return;
    std::string refresh = StringMember(body, "refresh_token");
    std::string agent;
    {
      base::MutexLock lock(mu_);
      if (AnswerByMode(refresh_mode_, res)) {
        Record(Activity::kRefreshRefused, std::chrono::system_clock::now());
        return;
      }
      // Searches the records because the map is keyed by agent id, not by token. An empty token
      // matches none, and a revoked agent's token ends in the same 401 as an unknown one.
      for (const auto& [id, a] : agents_) {
        if (!refresh.empty() && a.refresh_token == refresh && !a.revoked) agent = id;
      }
    }
    if (agent.empty()) {
      Record(Activity::kRefreshRefused, std::chrono::system_clock::now());
      Reply(res, 401, json{{"error", "unknown or revoked refresh token"}});
      return;
    }
    // The id was copied out under the lock, so the token is issued with mu_ free. The reply has no
    // new refresh token: the agent goes on using the one from its registration.
    std::string token = IssueAccessToken(agent);
    Record(Activity::kRefresh, std::chrono::system_clock::now());
    Reply(res, 200,
          json{{"access_token", token}, {"expires_in_seconds", opts_.access_token_ttl_seconds}});
  });
}

void Server::InstallAdmin(httplib::Server& http) {
  // Runs before routing, so the check covers the GET routes and what InstallPage adds as well as
  // the POST calls. Handled ends the request with the refusal; Unhandled passes it on to its
  // route.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto refusal =
        CheckAdminRequest(req.method, req.get_header_value("Host"), req.get_header_value("Origin"),
                          req.get_header_value("Content-Type"), admin_port_);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    Reply(res, refusal->status, json{{"error", refusal->why}});
    return httplib::Server::HandlerResponse::Handled;
  });
  InstallPage(http);

  http.Get("/admin/state", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(StateJSON(), "application/json");
  });

  // How the events of each kind spread over time:
  // ?since_ms=<unix ms>&until_ms=<unix ms>&window_ms=1000 (all optional).
  http.Get("/admin/activity", [this](const httplib::Request& req, httplib::Response& res) {
    // The largest millisecond count whose nanoseconds fit in 64 bits: 9223372036854775807 /
    // 1000000 = 9223372036854.
    constexpr int64_t kLatest = std::numeric_limits<int64_t>::max() / 1000000;
    auto param = [&](const char* key, int64_t fallback) -> std::optional<int64_t> {
      if (!req.has_param(key)) return fallback;
      const std::string v = req.get_param_value(key);
      // Digits only, so a sign is refused. Numbers of at most eighteen digits stay below the
      // 64-bit limit of about 9.2e18, so stoll cannot overflow.
      if (v.empty() || !std::all_of(v.begin(), v.end(), ::isdigit) || v.size() > 18) {
        return std::nullopt;
      }
      // Beyond this the time in nanoseconds would not fit.
      return std::min<int64_t>(std::stoll(v), kLatest);
    };
    auto since = param("since_ms", 0);
    auto until = param("until_ms", kLatest);
    auto window = param("window_ms", 1000);
    if (!since || !until || !window || *window == 0) {
      return BadRequest(res, "since_ms, until_ms and window_ms are whole numbers, window_ms > 0");
    }
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    auto ms = [](system_clock::time_point t) {
      return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
    };
    const std::pair<const char*, Activity> kinds[] = {
        {"registrations", Activity::kRegistration},
        {"refreshes", Activity::kRefresh},
        {"refresh_errors", Activity::kRefreshRefused},
        {"stream_opens", Activity::kStreamOpen},
        {"batches", Activity::kBatch},
        {"replayed_batches", Activity::kReplayedBatch},
        {"duplicate_batches", Activity::kDuplicateBatch},
    };
    json out{{"window_ms", *window}};
    for (const auto& [name, kind] : kinds) {
      Spread s = Summarize(ActivityTimes(kind, system_clock::time_point(milliseconds(*since)),
                                         system_clock::time_point(milliseconds(*until))),
                           milliseconds(*window));
      json j{{"count", s.count}, {"busiest", s.busiest}};
      // With no events there are no times to report, so these members are left out rather than
      // sent as 0.
      if (s.count > 0) {
        j["busiest_from_ms"] = ms(s.busiest_from);
        j["first_ms"] = ms(s.first);
        j["last_ms"] = ms(s.last);
      }
      out[name] = j;
    }
    Reply(res, 200, out);
  });

  http.Post("/admin/command", [this](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!ParseBody(req, res, &body)) return;
    pb::AgentCommand cmd;
    // A JSON integer is turned into text so that ParseCommandType handles both forms: 3 and "3"
    // mean the same, while -1 fails its digit test, matches no name and is refused.
    std::string type = body.contains("type") && body["type"].is_number_integer()
                           ? std::to_string(body["type"].get<int>())
                           : StringMember(body, "type");
    auto t = ParseCommandType(type);
    if (!t) return BadRequest(res, "unknown command type " + type);
    cmd.set_type(*t);
    // A given id is used unchanged, so a caller can send the same id twice; otherwise a random one
    // is made, and the reply tells which.
    cmd.set_command_id(body.contains("command_id") ? StringMember(body, "command_id")
                                                   : "cmd-" + RandomHex(6));
    if (auto p = body.find("params"); p != body.end() && p->is_object()) {
      // Params are strings in the message: "a" goes in without its quotes, and other values as
      // JSON text, such as 5 as "5" and true as "true".
      for (auto& [k, v] : p->items()) {
        (*cmd.mutable_params())[k] = v.is_string() ? v.get<std::string>() : v.dump();
      }
    }
    int n = SendCommand(StringMember(body, "agent_id"), cmd);
    Reply(res, 200, json{{"sent", n}, {"command_id", cmd.command_id()}});
  });

  http.Post("/admin/revoke", [this](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!ParseBody(req, res, &body)) return;
    std::string agent = StringMember(body, "agent_id");
    if (!Revoke(agent)) return Reply(res, 404, json{{"error", "unknown agent " + agent}});
    Reply(res, 200, json{{"revoked", agent}});
  });

  http.Post("/admin/end-streams", [this](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!ParseBody(req, res, &body)) return;
    std::string how = body.contains("status") ? StringMember(body, "status") : "ok";
    grpc::Status status = grpc::Status::OK;
    if (how == "unavailable") {
      status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "ended by devserver");
    } else if (how == "internal") {
      status = grpc::Status(grpc::StatusCode::INTERNAL, "ended by devserver");
    } else if (how != "ok") {
      return BadRequest(res, "status must be ok, unavailable or internal");
    }
    Reply(res, 200, json{{"ended", EndStreams(StringMember(body, "agent_id"), status)}});
  });

  http.Post("/admin/mode", [this](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!ParseBody(req, res, &body)) return;
    // Members are optional and handled in this order: stream, refresh, register, ack, collector.
    // Each is applied as soon as it is read, so a 400 for a later one leaves the earlier ones in
    // force.
    if (body.contains("stream")) {
      std::string s = StringMember(body, "stream");
      if (s == "normal") {
        SetStreamMode(StreamMode::kNormal);
      } else if (s == "refuse") {
        SetStreamMode(StreamMode::kRefuse);
      } else if (s == "stall") {
        SetStreamMode(StreamMode::kStall);
      } else {
        return BadRequest(res, "stream must be normal, refuse or stall");
      }
    }
    for (const char* key : {"refresh", "register"}) {
      if (!body.contains(key)) continue;
      auto m = ParseHTTPMode(StringMember(body, key));
      if (!m) return BadRequest(res, std::string(key) + " must be normal, 401 or 500");
      if (std::string(key) == "refresh") {
        SetRefreshMode(*m);
      } else {
        SetRegisterMode(*m);
      }
    }
    if (body.contains("ack")) {
      std::string a = StringMember(body, "ack");
      if (a != "on" && a != "off") return BadRequest(res, "ack must be on or off");
      SetAck(a == "on");
    }
    if (body.contains("collector")) {
      std::string c = StringMember(body, "collector");
      if (c == "down") {
        StopCollector();
      } else if (c == "up") {
        if (base::Error err = StartCollector())
          return Reply(res, 500, json{{"error", err.Message()}});
      } else {
        return BadRequest(res, "collector must be up or down");
      }
    }
    res.set_content(StateJSON(), "application/json");
  });

  http.Post("/admin/tokens", [this](const httplib::Request& req, httplib::Response& res) {
    json body;
    if (!ParseBody(req, res, &body)) return;
    std::string token = StringMember(body, "token");
    if (token.empty()) return BadRequest(res, "token is required");
    AddRegistrationToken(token);
    Reply(res, 200, json{{"added", true}});
  });
}

std::string Server::StateJSON() const {
  json out;
  // Asked before mu_ is taken; the rest is read under one lock, so its counts and lists belong to
  // the same moment.
  bool collector = CollectorRunning();
  base::MutexLock lock(mu_);
  auto http_mode = [](HTTPMode m) {
    return m == HTTPMode::kNormal ? "normal" : m == HTTPMode::kUnauthorized ? "401" : "500";
  };
  out["mode"] = {{"stream", stream_mode_ == StreamMode::kNormal   ? "normal"
                            : stream_mode_ == StreamMode::kRefuse ? "refuse"
                                                                  : "stall"},
                 {"refresh", http_mode(refresh_mode_)},
                 {"register", http_mode(register_mode_)},
                 {"collector", collector ? "up" : "down"},
                 {"ack", ack_ ? "on" : "off"}};
  out["batches"] = delivery_.received;
  out["delivery"] = {
      {"received", delivery_.received},        {"stored", delivery_.stored},
      {"duplicates", delivery_.duplicates},    {"duplicates_dropped", delivery_.duplicates_dropped},
      {"invalid", delivery_.invalid},          {"acked_ids", delivery_.acked_ids},
      {"ack_commands", delivery_.ack_commands}};
  out["open_streams"] = live_.size();
  json streams = json::array();
  for (const auto& [id, s] : streams_) {
    // Tells only whether the stream carried authorization, not its value.
    streams.push_back({{"id", id},
                       {"agent_id", s.agent_id},
                       {"has_authorization", s.authorization.has_value()},
                       {"open", s.open},
                       {"end_status", s.end_status},
                       {"batches", s.batches},
                       {"duplicates", s.duplicates},
                       {"ack", s.ack}});
  }
  out["streams"] = streams;
  json agents = json::array();
  for (const auto& [id, a] : agents_) {
    agents.push_back({{"agent_id", a.agent_id},
                      {"vm_id", a.vm_id},
                      {"hostname", a.hostname},
                      {"version", a.version},
                      {"revoked", a.revoked}});
  }
  out["agents"] = agents;
  if (!batches_.empty()) {
    std::string last;
    google::protobuf::util::JsonPrintOptions jo;
    // Keeps the field names of the .proto file; the default would turn agent_id into agentId.
    jo.preserve_proto_field_names = true;
    if (google::protobuf::util::MessageToJsonString(batches_.back().batch, &last, jo).ok()) {
      // Parsed again so that it nests as an object, not as a quoted string. The member is left out
      // when the conversion fails, as it is when there is no batch yet.
      out["last_batch"] = json::parse(last, nullptr, false);
    }
  }
  return out.dump();
}

}  // namespace zelqora::devserver
