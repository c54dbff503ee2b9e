#pragma once
// The development server: a metrics collector (gRPC MetricsCollector) and the control-plane
// HTTP API in one process, plus a small admin HTTP endpoint on loopback that drives it at run
// time. Tests run it in-process; the zelqora-devserver binary wraps it for the demo and for
// end-to-end tests.
//
//   devserver::Options o;
//   o.grpc_listen = "127.0.0.1:0";          // port 0: any free port
//   o.registration_tokens = {"reg-1"};
//   devserver::Server s(o);
//   if (auto err = s.Start()) ...;
//   s.GRPCAddress();                        // "127.0.0.1:40123"
//   s.WaitForBatches(3, 5s);
//   s.SendCommand("", cmd);                  // to every connected agent
//   s.SetStreamMode(StreamMode::kStall);     // stop reading
//
// Everything it can do on purpose to misbehave: refuse streams, end them (cleanly or with an
// error), stop reading, answer token refreshes and registrations with 401 or 500, revoke an
// agent, and go down entirely and come back on the same port. Stopping reading and then going
// down is the collector that dies with what it had buffered: nothing it did not read is
// stored or acknowledged.
//
// Acknowledgements: a stream whose agent sends the request metadata "zelqora-ack: 1" is
// answered, while acknowledgements are on (the default), with the response header
// "zelqora-ack: 1" at its very start, and then with COMMAND_TYPE_ACK commands naming in
// "batch_ids" every batch stored from it. A batch whose (agent, batch_id) was already stored
// is dropped from such a stream and acknowledged again. Other streams, and every stream while
// acknowledgements are off, are served as by a collector that never acknowledges: everything
// read is stored, copies included (they are still counted).

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server.h>

#include "base/error.h"
#include "base/mutex.h"
#include "proto/metrics/v1/metrics.grpc.pb.h"
#include "proto/metrics/v1/metrics.pb.h"
#include "tools/devserver/live.h"
#include "tools/devserver/recent_ids.h"

namespace httplib {
class Server;
}

namespace zelqora::devserver {

namespace pb = ::zelqora::metrics::v1;

struct Options {
  // Addresses as host:port; port 0 picks a free port (read it back from the accessors).
  std::string grpc_listen = "127.0.0.1:4317";
  std::string http_listen = "127.0.0.1:8080";   // control-plane API; empty: none
  std::string admin_listen = "127.0.0.1:8081";  // admin API, loopback only; empty: none
  // PEM files; both set: the collector and the control plane speak TLS.
  std::string tls_cert_file;
  std::string tls_key_file;
  // One-time registration tokens accepted by the control plane.
  std::vector<std::string> registration_tokens;
  // Handed out at registration; empty: the collector's own bound address.
  std::string collector_endpoint;
  int64_t access_token_ttl_seconds = 3600;
  // Streams must carry "authorization: Bearer <access token>" issued here.
  bool require_auth = true;
  // Every received batch as one JSON object per line; empty: none.
  std::string jsonl_path;
  // Where the one-line summaries of batches and events go; null: nowhere.
  std::ostream* out = nullptr;
  // A batch whose time stamp is older than this on arrival is marked as replayed.
  std::chrono::milliseconds old_after{30000};
  // Received batches kept in memory for Batches(); older ones are dropped.
  size_t keep_batches = 100000;
  std::string org_id = "org-dev";
  std::string region = "dev-local";
  // Acknowledge stored batches on streams that ask for it; switchable at run time (SetAck),
  // for streams opened afterwards.
  bool ack = true;
  // How many (agent, batch_id) pairs are remembered to recognise copies of stored batches.
  size_t dedupe_window = 100000;
};

// The metadata key and value of the acknowledgement handshake, both ways.
inline constexpr char kAckMetadataKey[] = "zelqora-ack";
inline constexpr char kAckMetadataValue[] = "1";
// Ids are the agent's input: longer ones are refused, and so is a batch_id with a byte that
// cannot travel inside the comma-separated "batch_ids" of an ACK.
inline constexpr size_t kMaxIdBytes = 128;
// An ACK names at most this many batches; more stored while one is being written wait for
// the next.
inline constexpr size_t kMaxIdsPerAck = 256;

enum class StreamMode {
  kNormal,  // accept streams and read every batch
  kRefuse,  // end new streams at once with UNAVAILABLE
  kStall,   // accept streams but stop reading (the client's writes back up)
};

// How the control plane answers one kind of call.
enum class HTTPMode { kNormal, kUnauthorized, kServerError };

struct Received {
  pb::MetricsBatch batch;
  uint64_t stream_id = 0;
  std::chrono::system_clock::time_point at;
};

struct StreamInfo {
  uint64_t id = 0;
  std::string agent_id;                      // from the access token, else from the first batch
  std::optional<std::string> authorization;  // the metadata as received, if any
  bool open = true;
  std::string end_status;   // how it ended: "OK", "UNAVAILABLE: ..." (empty while open)
  uint64_t batches = 0;     // received, copies included
  uint64_t duplicates = 0;  // received copies of batches already stored
  bool ack = false;         // answered "zelqora-ack: 1": stored batches are acknowledged
  std::chrono::system_clock::time_point opened, ended;  // ended: unset while open
};

// What became of the batches read from all streams since the start.
struct DeliveryCounts {
  uint64_t received = 0;            // read, copies included
  uint64_t stored = 0;              // kept (Batches(), the JSON lines file)
  uint64_t duplicates = 0;          // read with an (agent, batch_id) already stored
  uint64_t duplicates_dropped = 0;  // of those, dropped (acknowledging streams)
  uint64_t invalid = 0;             // refused for a malformed id; their stream was ended
  uint64_t acked_ids = 0;           // batch ids named in ACKs written
  uint64_t ack_commands = 0;        // ACKs written
};

// What the server records the arrival time of, for rates over time (GET /admin/activity).
enum class Activity {
  kRegistration,    // a registration answered with an identity
  kRefresh,         // a token refresh answered with a new access token
  kRefreshRefused,  // a token refresh answered with an error
  kStreamOpen,      // a stream admitted
  kBatch,           // a batch received (live or replayed)
  kReplayedBatch,   // a batch older than Options::old_after on arrival
  kDuplicateBatch,  // a batch whose (agent, batch_id) was already stored
};
inline constexpr size_t kActivityKinds = 7;

// How a run of events spread over time.
struct Spread {
  size_t count = 0;
  size_t busiest = 0;  // the most events inside any one window of the given width
  std::chrono::system_clock::time_point busiest_from;  // where that window starts
  std::chrono::system_clock::time_point first, last;
};
// The spread of `times` (in any order) for windows of `width`; a window [t, t + width) starts at
// an event.
Spread Summarize(std::vector<std::chrono::system_clock::time_point> times,
                 std::chrono::milliseconds width);

struct AgentRecord {
  std::string agent_id, vm_id, refresh_token, hostname, os, arch, version;
  bool revoked = false;
};

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts every part. Errors name the part and the address.
  base::Error Start();
  // Stops every part; ends open streams with UNAVAILABLE.
  void Stop();

  // The collector alone: down (open streams end with UNAVAILABLE, connections are refused) and
  // back on the same port.
  void StopCollector();
  base::Error StartCollector();
  bool CollectorRunning() const;

  std::string GRPCAddress() const;   // host:port actually bound
  std::string HTTPAddress() const;   // base URL of the control plane, "http://127.0.0.1:8080"
  std::string AdminAddress() const;  // base URL of the admin endpoint

  // --- run-time control (also reachable through the admin endpoint) ---
  void SetStreamMode(StreamMode m);
  void SetRefreshMode(HTTPMode m);
  void SetRegisterMode(HTTPMode m);
  // Acknowledgements on or off, for streams opened from now on: a stream keeps what its start
  // promised (end the streams to apply it to every agent at once).
  void SetAck(bool on);
  bool Ack() const;
  // Sends `cmd` on the open streams of `agent_id` (every open stream when empty). Returns how
  // many streams it was queued on.
  int SendCommand(const std::string& agent_id, const pb::AgentCommand& cmd);
  // Ends open streams of `agent_id` (all when empty) with `status`. Returns how many.
  int EndStreams(const std::string& agent_id, const grpc::Status& status);
  // Marks the agent revoked: its refresh token is answered with 401 and its streams end with
  // UNAUTHENTICATED. False for an unknown agent.
  bool Revoke(const std::string& agent_id);
  void AddRegistrationToken(const std::string& token);
  // Issues an access token for an agent as if refreshed (tests without a control plane).
  std::string IssueAccessToken(const std::string& agent_id);

  // --- observation ---
  // Stored batches, oldest first (the newest Options::keep_batches).
  std::vector<Received> Batches() const;
  // Batches received, copies included.
  uint64_t BatchCount() const;
  DeliveryCounts Delivery() const;
  std::vector<StreamInfo> Streams() const;
  std::vector<AgentRecord> Agents() const;
  // Waits until at least `n` batches arrived (copies included) since start; false on timeout.
  bool WaitForBatches(uint64_t n, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for the delivery counts; false on timeout.
  bool WaitForDelivery(const std::function<bool(const DeliveryCounts&)>& done,
                       std::chrono::milliseconds timeout) const;
  // Waits until `n` streams are open at once; false on timeout.
  bool WaitForOpenStreams(size_t n, std::chrono::milliseconds timeout) const;
  // The admin state as JSON text (what GET /admin/state returns).
  std::string StateJSON() const;
  // What the live page polls (GET /admin/live): a row per agent and, for `agent`, the charted
  // samples that arrived after `since_seq` and its newest batch.
  std::string LiveJSON(const std::string& agent, uint64_t since_seq) const;
  // The agents heard from within three of their intervals before `now` and the delivery
  // counts in Prometheus' text format (GET /metrics).
  std::string MetricsText(std::chrono::system_clock::time_point now) const;
  // Arrival times of one kind of event in [from, to), oldest first. The most recent
  // kActivityKept of each kind are kept.
  std::vector<std::chrono::system_clock::time_point> ActivityTimes(
      Activity kind, std::chrono::system_clock::time_point from,
      std::chrono::system_clock::time_point to) const;
  static constexpr size_t kActivityKept = 2000000;

  class StreamReactor;  // one StreamMetrics call

 private:
  friend class StreamReactor;
  class Service;

  bool UseTLS() const { return !opts_.tls_cert_file.empty() && !opts_.tls_key_file.empty(); }
  base::Error StartCollectorLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(collector_mu_);
  void StopCollectorLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(collector_mu_);
  std::string GRPCAddressLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(collector_mu_);
  base::Error StartHTTP();
  base::Error StartAdmin();
  void InstallControlPlane(httplib::Server& http);
  void InstallAdmin(httplib::Server& http);
  void InstallPage(httplib::Server& http);  // the live page and /metrics

  // Called by reactors.
  bool AdmitStream(StreamReactor* r, const std::optional<std::string>& authorization,
                   bool wants_ack, StreamInfo* info, grpc::Status* refuse);
  // Stores the batch or drops it as a copy; a status other than OK refuses it and ends the
  // stream with that status.
  grpc::Status OnBatch(StreamReactor* r, pb::MetricsBatch&& batch);
  void OnAckWritten(StreamReactor* r, size_t ids);
  void OnStreamDone(StreamReactor* r, const std::string& end_status);
  StreamMode CurrentStreamMode() const;

  void PrintLine(const std::string& line) const;
  std::string RandomHex(size_t bytes);
  void Record(Activity kind, std::chrono::system_clock::time_point at);

  Options opts_;

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;  // batches arrived or acknowledged, streams opened or closed
  std::set<std::string> unused_tokens_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, AgentRecord> agents_ ABSL_GUARDED_BY(mu_);         // by agent id
  std::map<std::string, std::string> access_tokens_ ABSL_GUARDED_BY(mu_);  // token -> agent id
  std::map<std::string, std::chrono::steady_clock::time_point> token_expiry_ ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, StreamInfo> streams_ ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, StreamReactor*> live_ ABSL_GUARDED_BY(mu_);  // open reactors
  // A deque: once full, every new batch drops the oldest, which must not move all the others.
  std::deque<Received> batches_ ABSL_GUARDED_BY(mu_);
  DeliveryCounts delivery_ ABSL_GUARDED_BY(mu_);
  RecentIds stored_ids_ ABSL_GUARDED_BY(mu_);  // StoredKey() of stored batches
  LiveView view_ ABSL_GUARDED_BY(mu_);         // what the live page and /metrics show
  bool ack_ ABSL_GUARDED_BY(mu_);
  uint64_t next_stream_ ABSL_GUARDED_BY(mu_) = 1;
  uint64_t next_agent_ ABSL_GUARDED_BY(mu_) = 1;
  StreamMode stream_mode_ ABSL_GUARDED_BY(mu_) = StreamMode::kNormal;
  HTTPMode refresh_mode_ ABSL_GUARDED_BY(mu_) = HTTPMode::kNormal;
  HTTPMode register_mode_ ABSL_GUARDED_BY(mu_) = HTTPMode::kNormal;
  std::ofstream jsonl_ ABSL_GUARDED_BY(mu_);
  // Guarded by its own lock: the HTTP handlers record without taking mu_.
  mutable base::Mutex activity_mu_;
  std::array<std::deque<std::chrono::system_clock::time_point>, kActivityKinds> activity_
      ABSL_GUARDED_BY(activity_mu_);
  std::mt19937_64 rng_ ABSL_GUARDED_BY(mu_);

  // Serialises StartCollector/StopCollector; taken before mu_, never after.
  mutable base::Mutex collector_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> grpc_ ABSL_GUARDED_BY(collector_mu_);
  std::string grpc_host_ ABSL_GUARDED_BY(collector_mu_);
  int grpc_port_ ABSL_GUARDED_BY(collector_mu_) = 0;  // the bound port once started

  std::unique_ptr<httplib::Server> http_;
  std::thread http_thread_;
  std::string http_base_;
  std::unique_ptr<httplib::Server> admin_;
  std::thread admin_thread_;
  std::string admin_base_;
  int admin_port_ = 0;  // set before the admin thread starts, then only read

  mutable base::Mutex out_mu_;  // one summary line at a time on opts_.out
};

// Parses "SET_INTERVAL", "COMMAND_TYPE_SET_INTERVAL", "set_interval" or a number.
std::optional<pb::CommandType> ParseCommandType(const std::string& text);

// The one-line summary printed for a received batch.
std::string FormatBatchLine(const pb::MetricsBatch& b, std::chrono::system_clock::time_point now,
                            std::chrono::milliseconds old_after);

// Why the admin endpoint on `port` refuses a request, or nullopt when it takes it. The admin API
// steers every agent, so only the developer's own tools may call it, never a web page that their
// browser happens to show: the Host header must name the loopback on this port (a page whose
// name was made to resolve to 127.0.0.1 still sends its own name), an Origin, when a browser
// sends one, must be this endpoint's own, and a POST must carry "application/json", which a
// cross-site form cannot send without the browser asking first.
struct AdminRefusal {
  int status;  // 403 or 415
  std::string why;
};
std::optional<AdminRefusal> CheckAdminRequest(const std::string& method, const std::string& host,
                                              const std::string& origin,
                                              const std::string& content_type, int port);

// Why `batch_id` cannot be stored and acknowledged, or nullopt when it can (empty included).
std::optional<std::string> CheckBatchId(const std::string& batch_id);

}  // namespace zelqora::devserver
