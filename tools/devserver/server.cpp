// The collector half of the development server: the StreamMetrics service on gRPC's callback
// API, so that a stream can be ended, stalled or sent a command from any thread at any time.
#include "tools/devserver/server.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>

#include <httplib.h>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/file.h"

namespace zelqora::devserver {

namespace {

// The code appears as its number, so UNAVAILABLE with "collector going down" reads "14: collector
// going down".
std::string StatusText(const grpc::Status& s) {
  if (s.ok()) return "OK";
  return fmt::format("{}: {}", static_cast<int>(s.error_code()), s.error_message());
}

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080. Both outputs are
// written only once the port has parsed; on an error they keep their old values.
base::Error SplitListen(const std::string& addr, std::string* host, int* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Error::New("address " + addr + ": missing port");
  std::string h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  try {
    size_t used = 0;
    int p = std::stoi(addr.substr(colon + 1), &used);
    // std::stoi stops at the first character that is no digit: "80x" yields 80 with `used` 2 out
    // of 3 and is refused here. The throw lands in the handler just below, so a malformed and an
    // out-of-range port give the same error. Port 0 passes and asks for a free port.
    if (used != addr.size() - colon - 1 || p < 0 || p > 65535) throw std::out_of_range("port");
    *port = p;
  } catch (const std::exception&) {
    return base::Error::New("address " + addr + ": bad port");
  }
  *host = h;
  return {};
}

// The reverse of SplitListen: a host that itself holds colons gets its brackets back, or the port
// could not be told from the address.
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Length-prefixed, so that no two (agent, batch id) pairs share a key whatever bytes they hold.
std::string StoredKey(const std::string& agent, const std::string& batch_id) {
  // Agent "a1" with batch "7" gives "2:a17", while agent "a" with batch "17" gives "1:a17";
  // without the length both would be "a17".
  return fmt::format("{}:{}{}", agent.size(), agent, batch_id);
}

// `n` counts the ACKs of one stream, so the second ACK of stream 3 is "ack-3-2". QueueAck may
// append more ids to "batch_ids" afterwards; the command id stays the same.
pb::AgentCommand AckCommand(uint64_t stream, uint64_t n, const std::string& batch_id) {
  pb::AgentCommand cmd;
  cmd.set_type(pb::COMMAND_TYPE_ACK);
  cmd.set_command_id(fmt::format("ack-{}-{}", stream, n));
  (*cmd.mutable_params())["batch_ids"] = batch_id;
  return cmd;
}

}  // namespace

// An empty id passes both checks: OnBatch then stores the batch without looking for a copy, and
// OnReadDone sends no acknowledgement for it.
std::optional<std::string> CheckBatchId(const std::string& batch_id) {
  if (batch_id.size() > kMaxIdBytes) {
    return fmt::format("batch_id longer than {} bytes", kMaxIdBytes);
  }
  // Bytes from 0x80 up are caught whether char is signed or not: as negative values they fall
  // below 0x21, as positive ones they lie above 0x7e.
  for (char c : batch_id) {
    // Printable ASCII without the comma: the id travels as it stands in an ACK's
    // comma-separated list, in log lines and in JSON.
    if (c == ',' || c < 0x21 || c > 0x7e) {
      return "batch_id holds a comma, a space or a byte outside printable ASCII";
    }
  }
  return std::nullopt;
}

// One StreamMetrics call. gRPC owns it until OnDone, where it deletes itself.
class Server::StreamReactor : public grpc::ServerBidiReactor<pb::MetricsBatch, pb::AgentCommand> {
 public:
  // Admission happens here, before any read. AdmitStream fills info_ with a stream id even when it
  // refuses, because the refused call still runs through OnDone, which reports to the server under
  // that id.
  StreamReactor(Server* srv, grpc::CallbackServerContext* ctx) : srv_(srv) {
    std::optional<std::string> auth;
    const auto& md = ctx->client_metadata();
    if (auto it = md.find("authorization"); it != md.end()) {
      // Metadata values are not null-terminated, so the copy needs the explicit length.
      auth = std::string(it->second.data(), it->second.size());
    }
    auto ack = md.find(kAckMetadataKey);
    bool wants_ack = ack != md.end() && ack->second == kAckMetadataValue;
    grpc::Status refuse;
    if (!srv_->AdmitStream(this, auth, wants_ack, &info_, &refuse)) {
      FinishOnce(refuse);
      return;
    }
    if (info_.ack) {
      // At once, before anything is read: the agent learns from the header alone, before its
      // first batch, that it will be told what was stored.
      ctx->AddInitialMetadata(kAckMetadataKey, kAckMetadataValue);
      StartSendInitialMetadata();
    }
    ReadNext();
  }

  uint64_t id() const { return info_.id; }

  // At most one read is outstanding: the next one starts only after this batch has been handled.
  // That is why in_ needs no lock.
  void OnReadDone(bool ok) override {
    if (!ok) {
      FinishOnce(grpc::Status::OK);  // the client went away or half-closed
      return;
    }
    // Copied first, because OnBatch takes the message over and may move it into the server's
    // store; the acknowledgement below still needs the id. The Clear after the call gives the next
    // read an empty message to fill.
    std::string batch_id = in_.batch_id();
    grpc::Status refused = srv_->OnBatch(this, std::move(in_));
    in_.Clear();
    if (!refused.ok()) {
      FinishOnce(refused);
      return;
    }
    // Stored now (or stored before, for a copy): only then may the agent let go of it.
    if (info_.ack && !batch_id.empty()) QueueAck(batch_id);
    ReadNext();
  }

  // Retires the command just written, then either starts the next one, issues a finish that was
  // waiting for this write, or goes idle. The choice is made under the lock; the calls into gRPC
  // and the server follow after it is released.
  void OnWriteDone(bool ok) override {
    const pb::AgentCommand* next = nullptr;
    std::optional<grpc::Status> finish_now;
    size_t acked = 0;
    {
      base::MutexLock lock(mu_);
      // Read before the pop destroys the entry. A failed write leaves the count at 0, so its ids
      // are not reported as acknowledged.
      if (ok) acked = out_.front().ack_ids;
      out_.pop_front();
      // A clean end still delivers what was queued before it (the last acknowledgements
      // above all); an end on error drops it, as a failing collector would.
      bool drain = !finish_requested_ || (pending_finish_ && pending_finish_->ok());
      // After a failed write no further one is started here, and a waiting finish goes out even if
      // commands are still queued.
      if (ok && !out_.empty() && drain) {
        next = &out_.front().cmd;
      } else {
        writing_ = false;
        // Taking the status out leaves the optional empty, so the finish is issued once.
        if (pending_finish_) finish_now = std::exchange(pending_finish_, std::nullopt);
      }
    }
    // OnAckWritten takes the server's lock, so this reactor's lock must be free by now: the server
    // takes the two in the opposite order.
    if (acked > 0) srv_->OnAckWritten(this, acked);
    if (next) StartWrite(next);
    if (finish_now) DoFinish(*finish_now);
  }

  // Has no effect if a finish was already requested, so a stream that the server ended keeps the
  // server's status.
  void OnCancel() override { FinishOnce(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")); }

  // The status is copied out so that mu_, a member, is released before the delete. OnStreamDone
  // removes this reactor from live_ under the server's lock; only after that can no server thread
  // reach it, so the delete must come last.
  void OnDone() override {
    std::string end;
    {
      base::MutexLock lock(mu_);
      end = end_status_;
    }
    srv_->OnStreamDone(this, end);
    delete this;
  }

  // Queues a command; false once the stream is finishing.
  bool Queue(const pb::AgentCommand& cmd) {
    // Set only if this call has to start the write. The pointer stays valid outside the lock,
    // since the front entry is popped only in OnWriteDone, after its write has ended.
    const pb::AgentCommand* start = nullptr;
    {
      base::MutexLock lock(mu_);
      if (finish_requested_) return false;
      // The 0 marks a command that is no ACK: QueueAck will not append ids to it, and OnWriteDone
      // reports nothing for it.
      out_.push_back(Outgoing{cmd, 0});  // deque: earlier elements keep their addresses
      start = StartWritingLocked();
    }
    if (start) StartWrite(start);
    return true;
  }

  // Queues an acknowledgement of `batch_id`. While a write is in flight, the ids stored in the
  // meantime gather in one ACK behind it.
  void QueueAck(const std::string& batch_id) {
    const pb::AgentCommand* start = nullptr;
    {
      base::MutexLock lock(mu_);
      if (finish_requested_) return;
      // A lone entry with a write in progress is the message gRPC is reading, so it must not be
      // changed. If a, b and c are stored while nothing else is queued, a goes out alone, b opens
      // a second entry because the first is in flight, and c joins it as "b,c".
      bool back_in_flight = writing_ && out_.size() == 1;
      // Ids join the last entry only if it is an ACK with room left. An ordinary command at the
      // back, or an ACK that already holds kMaxIdsPerAck ids, makes the next id open a new entry,
      // so the queue keeps its order.
      if (!out_.empty() && !back_in_flight && out_.back().ack_ids > 0 &&
          out_.back().ack_ids < kMaxIdsPerAck) {
        std::string& ids = (*out_.back().cmd.mutable_params())["batch_ids"];
        ids += ',';
        ids += batch_id;
        ++out_.back().ack_ids;
      } else {
        out_.push_back(Outgoing{AckCommand(info_.id, ++acks_made_, batch_id), 1});
      }
      start = StartWritingLocked();
    }
    if (start) StartWrite(start);
  }

  void End(const grpc::Status& s) { FinishOnce(s); }

  // Starts reading again after a stall.
  void Resume() {
    {
      base::MutexLock lock(mu_);
      // SetStreamMode and ReadNext may both call this for the same stall. Testing and clearing
      // stalled_ under one lock lets just one of them start the read, as gRPC allows only one at a
      // time.
      if (!stalled_ || finish_requested_) return;
      stalled_ = false;
    }
    StartRead(&in_);
  }

 private:
  void ReadNext() {
    // The server's lock is never taken while this reactor's lock is held: the server calls
    // into reactors with its own lock held.
    bool stall = srv_->CurrentStreamMode() == StreamMode::kStall;
    {
      base::MutexLock lock(mu_);
      if (finish_requested_) return;
      // A mode change may slip in between the mode check above and this line; its Resume would
      // find stalled_ still false and do nothing, leaving the stream stuck. Reading the mode a
      // second time below catches that case.
      if (stall) stalled_ = true;
    }
    if (!stall) {
      StartRead(&in_);
    } else if (srv_->CurrentStreamMode() != StreamMode::kStall) {
      Resume();  // the mode changed back while this stream was stalling
    }
  }

  // The first status wins and later ones are dropped. From here on Queue and QueueAck accept
  // nothing more, so the commands left to drain are a fixed set.
  void FinishOnce(const grpc::Status& s) {
    {
      base::MutexLock lock(mu_);
      if (finish_requested_) return;
      finish_requested_ = true;
      if (writing_) {
        pending_finish_ = s;  // Finish waits for the write in flight
        return;
      }
    }
    DoFinish(s);
  }

  // The command to start writing now, if no write is in flight.
  const pb::AgentCommand* StartWritingLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    // Setting writing_ together with the test gives the pointer to one caller only. That caller
    // must pass it to StartWrite, because just OnWriteDone clears the flag again.
    if (writing_ || out_.empty()) return nullptr;
    writing_ = true;
    return &out_.front().cmd;
  }

  // The text must be in place before Finish, since OnDone can follow on another thread and reads
  // it.
  void DoFinish(const grpc::Status& s) {
    {
      base::MutexLock lock(mu_);
      end_status_ = StatusText(s);
    }
    Finish(s);
  }

  Server* srv_;
  StreamInfo info_;
  pb::MetricsBatch in_;
  struct Outgoing {
    pb::AgentCommand cmd;
    size_t ack_ids = 0;  // batch ids it acknowledges; 0: another command
  };

  base::Mutex mu_;
  std::deque<Outgoing> out_ ABSL_GUARDED_BY(mu_);  // the front is being written while writing_
  uint64_t acks_made_ ABSL_GUARDED_BY(mu_) = 0;
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool stalled_ ABSL_GUARDED_BY(mu_) = false;
  bool finish_requested_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> pending_finish_ ABSL_GUARDED_BY(mu_);
  std::string end_status_ ABSL_GUARDED_BY(mu_);
};

class Server::Service : public pb::MetricsCollector::CallbackService {
 public:
  explicit Service(Server* srv) : srv_(srv) {}
  grpc::ServerBidiReactor<pb::MetricsBatch, pb::AgentCommand>* StreamMetrics(
      grpc::CallbackServerContext* ctx) override {
    // A refused stream gets a reactor too: its constructor has already requested the finish, and
    // OnDone frees it like any other.
    return new StreamReactor(srv_, ctx);
  }

 private:
  Server* srv_;
};

// The other members read opts_, not the parameter, which has been moved from by then. This works
// because opts_ is declared first and so is initialised first.
Server::Server(Options opts)
    : opts_(std::move(opts)),
      stored_ids_(opts_.dedupe_window),
      ack_(opts_.ack),
      rng_(std::random_device{}()) {
  unused_tokens_.insert(opts_.registration_tokens.begin(), opts_.registration_tokens.end());
  service_ = std::make_unique<Service>(this);
}

Server::~Server() { Stop(); }

base::Error Server::Start() {
  if (!opts_.jsonl_path.empty()) {
    base::MutexLock lock(mu_);
    // Append mode keeps the lines of earlier runs. Opening the file first means that a bad path
    // fails before any port is bound.
    jsonl_.open(opts_.jsonl_path, std::ios::app);
    if (!jsonl_) return base::Error::New("devserver: open " + opts_.jsonl_path);
  }
  {
    // The lock is confined to this block because StartCollector takes it again.
    base::MutexLock lock(collector_mu_);
    if (base::Error err = SplitListen(opts_.grpc_listen, &grpc_host_, &grpc_port_)) {
      return base::Wrap("devserver: collector", err);
    }
  }
  if (base::Error err = StartCollector()) return err;
  if (!opts_.http_listen.empty()) {
    if (base::Error err = StartHTTP()) return err;
  }
  if (!opts_.admin_listen.empty()) {
    if (base::Error err = StartAdmin()) return err;
  }
  return {};
}

// Does nothing and reports success when the collector is already running.
base::Error Server::StartCollector() {
  base::MutexLock lock(collector_mu_);
  if (grpc_) return {};
  return StartCollectorLocked();
}

base::Error Server::StartCollectorLocked() {
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (UseTLS()) {
    // Read at every start of the collector, so a restart picks up files replaced in the meantime.
    auto cert = base::ReadFile(opts_.tls_cert_file);
    if (!cert) return base::Wrap("devserver: read certificate", cert.error());
    auto key = base::ReadFile(opts_.tls_key_file);
    if (!key) return base::Wrap("devserver: read key", key.error());
    grpc::SslServerCredentialsOptions so;
    so.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(so);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(JoinHostPort(grpc_host_, grpc_port_), creds, &bound);
  // The builder gets a plain pointer: the one Service is registered again at each restart and must
  // outlive every grpc::Server built here. Being declared before grpc_, it is also destroyed after
  // it.
  builder.RegisterService(service_.get());
  grpc_ = builder.BuildAndStart();
  // BuildAndStart can hand back a server although the port was not bound, in which case `bound` is
  // still 0. Resetting grpc_ keeps CollectorRunning false and lets a later StartCollector try
  // again.
  if (!grpc_ || bound == 0) {
    grpc_.reset();
    return base::Error::New("devserver: collector: cannot listen on " +
                            JoinHostPort(grpc_host_, grpc_port_));
  }
  grpc_port_ = bound;  // later restarts come back on the same port
  PrintLine(fmt::format("collector listening on {} ({})", GRPCAddressLocked(),
                        UseTLS() ? "TLS" : "plaintext"));
  return {};
}

void Server::StopCollector() {
  base::MutexLock lock(collector_mu_);
  StopCollectorLocked();
}

// Ending the streams first gives agents UNAVAILABLE; otherwise they would stay open until the 500
// ms deadline of Shutdown and then be cancelled. mu_ must not be held across Wait, because each
// reactor's OnDone needs it to leave live_.
void Server::StopCollectorLocked() {
  if (!grpc_) return;
  EndStreams("", grpc::Status(grpc::StatusCode::UNAVAILABLE, "collector going down"));
  grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  grpc_->Wait();
  grpc_.reset();
  PrintLine("collector stopped");
}

bool Server::CollectorRunning() const {
  base::MutexLock lock(collector_mu_);
  return grpc_ != nullptr;
}

std::string Server::GRPCAddress() const {
  base::MutexLock lock(collector_mu_);
  return GRPCAddressLocked();
}

std::string Server::GRPCAddressLocked() const { return JoinHostPort(grpc_host_, grpc_port_); }
std::string Server::HTTPAddress() const { return http_base_; }
std::string Server::AdminAddress() const { return admin_base_; }

StreamMode Server::CurrentStreamMode() const {
  base::MutexLock lock(mu_);
  return stream_mode_;
}

// A stall does not interrupt a read already outstanding: that batch is still stored, and the
// stream stops in ReadNext afterwards. Any other mode, kRefuse included, resumes stalled streams,
// since refusing concerns new streams only.
void Server::SetStreamMode(StreamMode m) {
  base::MutexLock lock(mu_);
  stream_mode_ = m;
  if (m != StreamMode::kStall) {
    for (auto& [id, r] : live_) r->Resume();
  }
}

void Server::SetRefreshMode(HTTPMode m) {
  base::MutexLock lock(mu_);
  refresh_mode_ = m;
}

void Server::SetRegisterMode(HTTPMode m) {
  base::MutexLock lock(mu_);
  register_mode_ = m;
}

void Server::SetAck(bool on) {
  {
    base::MutexLock lock(mu_);
    ack_ = on;
  }
  PrintLine(fmt::format("acknowledgements {} for new streams", on ? "on" : "off"));
}

bool Server::Ack() const {
  base::MutexLock lock(mu_);
  return ack_;
}

bool Server::AdmitStream(StreamReactor* r, const std::optional<std::string>& authorization,
                         bool wants_ack, StreamInfo* info, grpc::Status* refuse) {
  base::MutexLock lock(mu_);
  // Assigned before any check, so refused streams use up numbers too and get their own entry in
  // streams_.
  info->id = next_stream_++;
  info->authorization = authorization;
  bool ok = true;
  if (stream_mode_ == StreamMode::kRefuse) {
    *refuse = grpc::Status(grpc::StatusCode::UNAVAILABLE, "devserver refuses streams");
    ok = false;
  } else if (opts_.require_auth) {
    const std::string prefix = "Bearer ";
    std::string agent;
    // rfind from position 0 only tests whether the text starts with the prefix; its case must
    // match.
    if (authorization && authorization->rfind(prefix, 0) == 0) {
      auto it = access_tokens_.find(authorization->substr(prefix.size()));
      if (it != access_tokens_.end() &&
          token_expiry_[it->first] > std::chrono::steady_clock::now()) {
        // An agent without a record is accepted: IssueAccessToken can hand out tokens for ids that
        // never registered. Only a record marked revoked blocks the token.
        auto a = agents_.find(it->second);
        if (a == agents_.end() || !a->second.revoked) agent = it->second;
      }
    }
    if (agent.empty()) {
      *refuse = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid access token");
      ok = false;
    }
    // Stays empty without require_auth; OnBatch then fills it in from the first batch.
    info->agent_id = agent;
  }
  info->open = ok;
  info->ack = ok && wants_ack && ack_;
  info->opened = std::chrono::system_clock::now();
  if (!ok) info->ended = info->opened;
  if (ok) Record(Activity::kStreamOpen, std::chrono::system_clock::now());
  if (!ok) info->end_status = StatusText(*refuse);
  // The server's entry is a copy. It collects the counts and a late agent id under mu_, while the
  // reactor reads only the id and ack flag of its own copy, which stay fixed and need no lock.
  streams_[info->id] = *info;
  if (ok) live_[info->id] = r;
  cv_.NotifyAll();
  PrintLine(fmt::format("stream {} {} (agent {}, {}{})", info->id, ok ? "opened" : "refused",
                        info->agent_id.empty() ? "?" : info->agent_id,
                        authorization ? "with token" : "no token",
                        info->ack ? ", acknowledged" : ""));
  return ok;
}

// Checks, counts and stores one batch under a single hold of mu_, so that two streams delivering
// the same batch at once cannot both pass as the first.
grpc::Status Server::OnBatch(StreamReactor* r, pb::MetricsBatch&& batch) {
  auto now = std::chrono::system_clock::now();
  const auto stamp =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(batch.timestamp_ms()));
  const std::string id = batch.batch_id();
  std::optional<std::string> invalid = CheckBatchId(id);
  // Built now because the batch may be moved away below, and outside the lock because it needs no
  // shared state.
  std::string line = FormatBatchLine(batch, now, opts_.old_after);
  bool duplicate = false, dropped = false;
  {
    base::MutexLock lock(mu_);
    ++delivery_.received;
    auto& info = streams_[r->id()];
    ++info.batches;
    if (info.agent_id.empty()) info.agent_id = batch.agent_id();
    // Without authentication the batch's own agent_id is all there is to tell agents apart.
    const std::string& agent = opts_.require_auth ? info.agent_id : batch.agent_id();
    // Only a batch with an id is checked, as only then does the agent id become part of a
    // remembered key.
    if (!invalid && !id.empty() && agent.size() > kMaxIdBytes) {
      invalid = fmt::format("agent_id longer than {} bytes", kMaxIdBytes);
    }
    AgentDelivery* mine = view_.Delivery(agent, now);
    if (mine) ++mine->received;
    if (invalid) {
      ++delivery_.invalid;
      if (mine) ++mine->invalid;
    } else {
      // A batch without an id cannot be told from another: never a copy.
      duplicate = !id.empty() && !stored_ids_.Insert(StoredKey(agent, id));
      // A copy on a stream without acknowledgements is counted as a duplicate yet stored again.
      // Thus received equals stored plus duplicates_dropped plus invalid: 5 batches with one
      // malformed and one dropped copy leave 3 stored.
      dropped = duplicate && info.ack;
      if (duplicate) {
        ++delivery_.duplicates;
        ++info.duplicates;
        if (mine) ++mine->duplicates;
      }
      if (dropped) {
        ++delivery_.duplicates_dropped;
        if (mine) ++mine->duplicates_dropped;
      }
    }
    if (!invalid && !dropped) {
      ++delivery_.stored;
      if (jsonl_.is_open()) {
        std::string json;
        google::protobuf::util::JsonPrintOptions jo;
        // Keeps names as in the .proto file, "batch_id" and not "batchId".
        jo.preserve_proto_field_names = true;
        if (google::protobuf::util::MessageToJsonString(batch, &json, jo).ok()) {
          jsonl_ << json << '\n';
          jsonl_.flush();
        }
      }
      // A copy is the same batch again: charted once.
      if (!duplicate) view_.Add(agent, batch, now, now - stamp > opts_.old_after);
      // Must stay behind the JSON output and view_.Add: it empties the batch, and without
      // authentication `agent` is a reference into it.
      batches_.push_back(Received{std::move(batch), r->id(), now});
      while (batches_.size() > opts_.keep_batches) batches_.pop_front();
    }
  }
  Record(Activity::kBatch, now);
  if (!invalid) {
    // Strictly older: with the default of 30 s, a batch exactly 30 s old still counts as live, and
    // so does one stamped in the future.
    if (now - stamp > opts_.old_after) Record(Activity::kReplayedBatch, now);
    if (duplicate) Record(Activity::kDuplicateBatch, now);
  }
  cv_.NotifyAll();
  if (invalid) {
    PrintLine(fmt::format("stream {} ended: {}", r->id(), *invalid));
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, *invalid);
  }
  PrintLine(line + (dropped ? " duplicate dropped" : duplicate ? " duplicate" : ""));
  // Returned for a dropped copy as well, which makes OnReadDone acknowledge it again.
  return grpc::Status::OK;
}

// Runs once for each ACK written successfully: one naming 3 batches adds 3 to acked_ids and 1 to
// ack_commands.
void Server::OnAckWritten(StreamReactor* r, size_t ids) {
  {
    base::MutexLock lock(mu_);
    if (AgentDelivery* d =
            view_.Delivery(streams_[r->id()].agent_id, std::chrono::system_clock::now())) {
      d->acked += ids;
    }
    delivery_.acked_ids += ids;
    ++delivery_.ack_commands;
  }
  cv_.NotifyAll();
}

// A refused stream was recorded as closed at admission and is not in live_, so its entry keeps the
// refusal as end status.
void Server::OnStreamDone(StreamReactor* r, const std::string& end_status) {
  {
    base::MutexLock lock(mu_);
    live_.erase(r->id());
    auto& info = streams_[r->id()];
    if (info.open) {
      info.open = false;
      info.end_status = end_status;
      info.ended = std::chrono::system_clock::now();
      PrintLine(
          fmt::format("stream {} closed ({}, {} batches)", r->id(), end_status, info.batches));
    }
  }
  cv_.NotifyAll();
}

int Server::SendCommand(const std::string& agent_id, const pb::AgentCommand& cmd) {
  base::MutexLock lock(mu_);
  int n = 0;
  for (auto& [id, r] : live_) {
    if (!agent_id.empty() && streams_[id].agent_id != agent_id) continue;
    // False means the stream is already finishing, so it is left out of the count. Holding mu_
    // over the loop keeps the pointers valid, since a reactor must take it to leave live_ before
    // it deletes itself.
    if (r->Queue(cmd)) ++n;
  }
  PrintLine(fmt::format("command {} sent on {} stream(s)",
                        pb::CommandType_Name(cmd.type()).empty() ? std::to_string(cmd.type())
                                                                 : pb::CommandType_Name(cmd.type()),
                        n));
  return n;
}

int Server::EndStreams(const std::string& agent_id, const grpc::Status& status) {
  base::MutexLock lock(mu_);
  int n = 0;
  for (auto& [id, r] : live_) {
    if (!agent_id.empty() && streams_[id].agent_id != agent_id) continue;
    r->End(status);
    // Counts a stream that was already finishing too, as End does not tell whether its status was
    // used.
    ++n;
  }
  return n;
}

bool Server::Revoke(const std::string& agent_id) {
  {
    base::MutexLock lock(mu_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return false;
    it->second.revoked = true;
    // The tokens go before the streams are ended, so an agent that reconnects at once is no longer
    // admitted with its old token where authentication is required. mu_ is released before
    // EndStreams, which takes it itself.
    for (auto t = access_tokens_.begin(); t != access_tokens_.end();) {
      t = t->second == agent_id ? access_tokens_.erase(t) : std::next(t);
    }
  }
  PrintLine("agent " + agent_id + " revoked");
  EndStreams(agent_id, grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "agent revoked"));
  return true;
}

void Server::AddRegistrationToken(const std::string& token) {
  base::MutexLock lock(mu_);
  unused_tokens_.insert(token);
}

std::string Server::IssueAccessToken(const std::string& agent_id) {
  // Drawn before locking, because RandomHex takes mu_ itself. 16 bytes give "at-" and 32 hex
  // digits.
  std::string token = "at-" + RandomHex(16);
  base::MutexLock lock(mu_);
  access_tokens_[token] = agent_id;
  token_expiry_[token] =
      std::chrono::steady_clock::now() + std::chrono::seconds(opts_.access_token_ttl_seconds);
  return token;
}

std::vector<Received> Server::Batches() const {
  base::MutexLock lock(mu_);
  return std::vector<Received>(batches_.begin(), batches_.end());
}

uint64_t Server::BatchCount() const {
  base::MutexLock lock(mu_);
  // Not the size of batches_, which is capped and lacks refused and dropped batches.
  return delivery_.received;
}

DeliveryCounts Server::Delivery() const {
  base::MutexLock lock(mu_);
  return delivery_;
}

std::vector<StreamInfo> Server::Streams() const {
  base::MutexLock lock(mu_);
  std::vector<StreamInfo> out;
  for (const auto& [id, s] : streams_) out.push_back(s);
  return out;
}

std::vector<AgentRecord> Server::Agents() const {
  base::MutexLock lock(mu_);
  std::vector<AgentRecord> out;
  for (const auto& [id, a] : agents_) out.push_back(a);
  return out;
}

bool Server::WaitForBatches(uint64_t n, std::chrono::milliseconds timeout) const {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(lock, timeout, [&] {
    mu_.AssertHeld();
    return delivery_.received >= n;
  });
}

// `done` runs with mu_ held, so it must look only at its argument and not call back into methods
// of this server that take the lock.
bool Server::WaitForDelivery(const std::function<bool(const DeliveryCounts&)>& done,
                             std::chrono::milliseconds timeout) const {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(lock, timeout, [&] {
    mu_.AssertHeld();
    return done(delivery_);
  });
}

bool Server::WaitForOpenStreams(size_t n, std::chrono::milliseconds timeout) const {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(lock, timeout, [&] {
    mu_.AssertHeld();
    // A stream that is finishing still counts until its OnDone has run.
    return live_.size() >= n;
  });
}

void Server::Record(Activity kind, std::chrono::system_clock::time_point at) {
  base::MutexLock lock(activity_mu_);
  // The kind is used as an index, so a new Activity value also needs a larger kActivityKinds.
  auto& times = activity_[static_cast<size_t>(kind)];
  times.push_back(at);
  if (times.size() > kActivityKept) times.pop_front();
}

std::vector<std::chrono::system_clock::time_point> Server::ActivityTimes(
    Activity kind, std::chrono::system_clock::time_point from,
    std::chrono::system_clock::time_point to) const {
  std::vector<std::chrono::system_clock::time_point> out;
  {
    base::MutexLock lock(activity_mu_);
    for (auto t : activity_[static_cast<size_t>(kind)]) {
      // The end is excluded, so adjoining ranges count each event once. The whole queue is scanned
      // because its order is only approximate.
      if (t >= from && t < to) out.push_back(t);
    }
  }
  // Handlers on different threads record in the order they take the lock, not quite in the
  // order of their clock readings.
  std::sort(out.begin(), out.end());
  return out;
}

Spread Summarize(std::vector<std::chrono::system_clock::time_point> times,
                 std::chrono::milliseconds width) {
  Spread s;
  if (times.empty()) return s;
  std::sort(times.begin(), times.end());
  s.count = times.size();
  s.first = times.front();
  s.last = times.back();
  // Two fingers: for each event as a window's start, the events before start + width.
  size_t end = 0;
  // `end` never moves back, as the times are sorted. Events at 0, 1, 5, 6 and 7 s with a width of
  // 3 s give windows of 2, 1, 3, 2 and 1, so busiest is 3 from 5 s. This relies on a positive
  // width, which puts each event in its own window and keeps `end` above `begin`.
  for (size_t begin = 0; begin < times.size(); ++begin) {
    while (end < times.size() && times[end] < times[begin] + width) ++end;
    // Strictly greater, so among equally busy windows the earliest is reported.
    if (end - begin > s.busiest) {
      s.busiest = end - begin;
      s.busiest_from = times[begin];
    }
  }
  return s;
}

// Takes mu_ for the generator, so callers must not hold it. Each byte becomes two digits, high
// half first: 0xa7 gives "a7".
std::string Server::RandomHex(size_t bytes) {
  base::MutexLock lock(mu_);
  std::string out;
  out.reserve(bytes * 2);
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    auto b = static_cast<unsigned>(rng_() & 0xff);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Uses a lock of its own and takes no other while holding it, so it can be called with mu_ or
// collector_mu_ held, as AdmitStream and StopCollectorLocked do.
void Server::PrintLine(const std::string& line) const {
  if (!opts_.out) return;
  auto now = std::chrono::system_clock::now();
  base::MutexLock lock(out_mu_);
  *opts_.out << fmt::format("{:%Y/%m/%d %H:%M:%S} devserver: {}\n",
                            fmt::localtime(std::chrono::system_clock::to_time_t(now)), line);
  opts_.out->flush();
}

}  // namespace zelqora::devserver
