#pragma once
// GRPCClient: the agent's transport when a collector endpoint is known. It keeps one
// StreamMetrics stream open for the life of the process, reconnects with back-off, and is the
// only owner of the write-ahead log.
//
//   transport::ClientOptions o;
//   o.events = &ends;          // hears of revocation
//   o.commands = commands;     // SET_INTERVAL, FLUSH, UPDATE_CONFIG and RESTART go there
//   auto c = transport::NewGRPCClient(cfg, state, credentials, wal, access_token, o);
//   if (!c.ok()) ... fall back to the logging-only transport ...
//   (*c)->Send(ctx, metrics, interval);   // from the agent loop
//
// One connection task runs for the client's whole life (connection.cpp): it refreshes the
// access token through the agent's registration::Credentials (token.cpp; a revocation has
// deleted the state file there, the task stops and ClientEvents::OnRevoked tells the owner),
// waits a bounded time for the channel to connect, opens the stream with the bearer token,
// replays the write-ahead log on it (delivery.cpp), and waits for the stream's listener, which
// parses the server's commands and hands them to ClientOptions::commands (commands.cpp).
// Failed attempts back off 1 s, 2 s, ... up to 60 s, each wait drawn at random from the upper
// half of that delay; a stream that lived 30 s or more reconnects after a random wait of up to
// `reconnect_spread` with the delay back at 1 s.
//
// Send (send.cpp) builds a batch and writes it on the current stream, one write at a time,
// bounded by the context's deadline: a collector that stops reading gets its stream cancelled
// when the deadline passes. A batch that could not be sent goes into the write-ahead log as its
// Protocol Buffers encoding and Send returns an error.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/channel.h>

#include <map>
#include <unordered_map>

#include "agent/commands.h"
#include "agent/transport.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "registration/credentials.h"
#include "registration/state.h"
#include "transport/batch.h"
#include "transport/pb.h"
#include "transport/seams.h"
#include "transport/selfmetrics.h"
#include "transport/stream.h"
#include "wal/wal.h"

namespace zelqora::transport {

// Timings, paths and seams of one client. Every field left unchanged is the production
// behaviour; tests shorten the waits and put fakes in place of the seams. The objects pointed
// to must outlive the client.
struct ClientOptions {
  base::Duration backoff_base = std::chrono::seconds(1);
  base::Duration backoff_max = std::chrono::seconds(60);
  // A stream that lived this long reconnects soon with the delay reset: after a random wait of
  // up to `reconnect_spread`, so that the agents of a collector that restarted do not all come
  // back (and refresh their tokens) in the same second.
  base::Duration healthy_stream = std::chrono::seconds(30);
  base::Duration reconnect_spread = std::chrono::seconds(15);
  // How long one open attempt waits for the channel to connect.
  base::Duration connect_timeout = std::chrono::seconds(20);
  // How long a stop waits for the collector to end the half-closed stream, having read what was
  // still on its way, before it cancels the stream.
  base::Duration stop_flush_timeout = std::chrono::seconds(5);
  // Without acknowledgements, how long a stream must stay healthy after a write before the
  // batch leaves the log (the configuration's wal.settle_window). With them, a batch not
  // acknowledged within this time marks the stream as unhealthy.
  base::Duration settle_window = std::chrono::minutes(2);
  // A write that has not returned after this long means the collector stopped reading: the
  // stream is unhealthy from then on.
  base::Duration write_stall_limit = std::chrono::seconds(5);
  // How often the connection task looks at the open stream's health and settles what aged.
  base::Duration watch_every = std::chrono::seconds(1);

  Dialer* dialer = &GRPCDialer();
  HostResolver* resolver = &SystemResolver();  // for the security choice
  // Wall time stamps the batches; monotonic time measures stream lifetimes and uptime.
  const base::Clock* clock = &base::SystemClock();
  Sleeper* sleeper = &ContextSleeper();  // the back-off wait
  // The pace of a write-ahead-log replay: after `replay_burst` batches at once, at most
  // `replay_rate` a second (zero or less: as fast as the stream takes them), waiting on
  // `replay_sleeper` outside the stream's turn, so live batches go in between. A 10-minute
  // backlog at a 1-second interval drains in about 30 s.
  double replay_rate = 20;
  int replay_burst = 20;
  Sleeper* replay_sleeper = &ContextSleeper();
  // Spreads each back-off wait over the upper half of its delay (kReconnectJitter), so that agents
  // that lost the collector together do not come back together.
  base::Random* random = &base::ProcessRandom();
  SelfSource* self_source = &PlatformSelfSource();
  // Null: streams are StreamMetrics calls on the dialled channel.
  StreamOpener* stream_opener = nullptr;
  // Who hears of revocation; null: nobody (the client only logs it).
  ClientEvents* events = nullptr;
  // Where the collector's commands go, kept for the client's life; null: they are dropped
  // (ACK is the client's own).
  std::shared_ptr<agent::Commands> commands;
};

class GRPCClient final : public agent::Transport {
 public:
  ~GRPCClient() override;
  GRPCClient(const GRPCClient&) = delete;
  GRPCClient& operator=(const GRPCClient&) = delete;

  // agent::Transport
  base::Error Close() override;
  base::Error Send(const base::Context& ctx, const agent::Metrics& metrics,
                   base::Duration interval) override;

  // Batches sent on a stream (live and sent again) and live sends that failed.
  int64_t sends() const { return sends_.load(); }
  int64_t errors() const { return errors_.load(); }
  // Batches sent again on a stream after an earlier stream had carried them (the copies a
  // collector without acknowledgements may store twice).
  int64_t resent() const { return resent_.load(); }
  // ACKs ignored because their stream's collector had not announced acknowledgements.
  int64_t unannounced_acks() const { return unannounced_acks_.load(); }
  // Whether a stream is open now.
  bool connected() const;
  // The bytes waiting in the write-ahead log, as reported in every batch.
  int64_t WALBytes() const;

  // One pass of the steps the tasks run, for tests and benchmarks to drive one at a time.
  pb::MetricsBatch BuildBatchForTest(const agent::Metrics& metrics,
                                     base::Duration interval = std::chrono::seconds(60)) const {
    return BuildBatch(metrics, interval);
  }
  void HandleCommandForTest(const pb::AgentCommand& command) { HandleCommand(nullptr, command); }
  // How many of the log's records the client remembers as carried by an ended stream.
  size_t CarriedForTest() {
    base::MutexLock lock(carried_mu_);
    return carried_.size();
  }
  // One token refresh: (revoked, error).
  std::pair<bool, base::Error> RefreshOnceForTest() { return RefreshOnce(); }

 private:
  friend base::Result<std::shared_ptr<GRPCClient>> NewGRPCClient(
      const config::Config& cfg, const registration::State& state,
      std::shared_ptr<const registration::Credentials> credentials, std::shared_ptr<wal::WAL> wal,
      std::string access_token, ClientOptions opts);

  // One write in flight per stream: live sends, the stop's half-close and the replay pass take
  // turns. The replay writes one record per turn and lets every live send (and the stop) that
  // waits go first, so that a long replay that moves never holds a live send up to its
  // deadline. A live send waits for its turn no longer than its deadline.
  class SendTurn {
   public:
    enum class Who { kLive, kReplay };
    // Takes the turn; false when `deadline` passed first.
    bool Take(std::optional<base::MonoTime> deadline, Who who = Who::kLive);
    void Give();

   private:
    base::Mutex mu_;
    base::CondVar free_;
    bool taken_ ABSL_GUARDED_BY(mu_) = false;
    int live_waiting_ ABSL_GUARDED_BY(mu_) = 0;
  };
  struct Stream {
    std::unique_ptr<StreamIO> io;
    SendTurn turn;

    base::Mutex mu;
    base::CondVar ended;
    // The final status, once the listener has it.
    std::optional<grpc::Status> end ABSL_GUARDED_BY(mu);
    // Set by a stop, in the turn, right before the half-close: no write may follow.
    bool half_closed ABSL_GUARDED_BY(mu) = false;
    // The stop gave up waiting for the collector's end and cancelled the stream.
    bool cancelled_by_stop ABSL_GUARDED_BY(mu) = false;
    // Held for the whole of SettleAtEnd.
    base::Mutex settling;

    // Delivery: the log's records claimed for this stream (about to be written or written) and
    // not settled yet, by the start of their position; their batch ids for the
    // acknowledgements (two records of an old log may share one).
    struct Sent {
      wal::Position pos;
      std::string id;
      // When the write returned; none while it has not.
      std::optional<base::MonoTime> written;
    };
    std::map<uint64_t, Sent> sent ABSL_GUARDED_BY(mu);
    std::unordered_multimap<std::string, uint64_t> by_id ABSL_GUARDED_BY(mu);
    // The collector announced acknowledgements.
    bool acks ABSL_GUARDED_BY(mu) = false;
    // ACKs that came although the collector did not announce acknowledgements.
    int64_t unannounced_acks ABSL_GUARDED_BY(mu) = 0;
    // A write stuck, a send turn timed out or a write failed: nothing settles by time any more.
    bool unhealthy ABSL_GUARDED_BY(mu) = false;
    // When the write in progress began.
    std::optional<base::MonoTime> writing_since ABSL_GUARDED_BY(mu);
  };

  GRPCClient(Identity identity, std::shared_ptr<grpc::Channel> conn, std::shared_ptr<wal::WAL> wal,
             std::string token, std::shared_ptr<const registration::Credentials> credentials,
             ClientOptions opts);

  // client.cpp
  std::shared_ptr<Stream> CurrentStream() const;
  // Forgets `stream` unless the connection task has put another in its place.
  void DropStream(const std::shared_ptr<Stream>& stream);
  // The stop of an open stream: half-close it in its turn, wait (bounded) for the collector to
  // end it, cancel it when it does not.
  void StopStream(const std::shared_ptr<Stream>& stream);

  // connection.cpp
  void StartConnectionTask();
  void ConnectionLoop();
  // Waits until the channel is ready, then starts a stream carrying `token` (if any).
  base::Result<std::shared_ptr<Stream>> StartStream(const std::string& token);
  base::Error WaitReady(grpc::Channel* channel);
  void ListenCommands(std::shared_ptr<Stream> stream);
  // Settles what aged on `stream` and stops it once it turned unhealthy, until it ends.
  void WatchStream(const std::shared_ptr<Stream>& stream);
  // Back-off wait; false when the client is being destroyed.
  bool Backoff(base::Duration delay);
  // Whether Close was called.
  bool Closing() const;
  // `text` (from a server, say) without the access and refresh tokens, for the log.
  std::string Redacted(std::string text) const;

  // token.cpp
  std::pair<bool, base::Error> RefreshOnce();

  // commands.cpp; `stream` is the one the command came on (null in tests of other commands).
  void HandleCommand(const std::shared_ptr<Stream>& stream, const pb::AgentCommand& command);

  // send.cpp
  // Stamped with `taken_at`, or now when not given; `interval` is the one the list was taken at.
  pb::MetricsBatch BuildBatch(const agent::Metrics& metrics, base::Duration interval,
                              std::optional<agent::SysTime> taken_at = std::nullopt) const;
  // Writes one batch in the stream's turn; a non-null `ctx` bounds the wait for the turn and
  // the write by its deadline or cancellation. A failure marks the stream unhealthy. The
  // batch's claim on the stream is marked written, or given up when the write failed or never
  // happened.
  base::Error SendOnStream(const std::shared_ptr<Stream>& stream, const pb::MetricsBatch& batch,
                           const base::Context* ctx);

  // delivery.cpp
  // A batch id no other batch of this agent has.
  std::string NextBatchID();
  // Appends the batch to the log and, when `stream` is given, notes it as written there, in
  // one step with respect to ReplayWAL. Returns the stream to write on (null: none).
  std::shared_ptr<Stream> KeepAndClaim(const pb::MetricsBatch& batch);
  // Sends what the log holds on `stream`, paced, taking turns with the live sends.
  void ReplayWAL(const std::shared_ptr<Stream>& stream);
  // Settlement: by the collector's acknowledgement, by age on a healthy stream, and at the
  // stream's end (everything it carried when the collector answered our half-close with OK).
  void SettleAcked(const std::shared_ptr<Stream>& stream, const std::string& ids);
  void SettleAged(const std::shared_ptr<Stream>& stream);
  void SettleAtEnd(const std::shared_ptr<Stream>& stream);
  void SettleInLog(const std::vector<wal::Position>& done);
  // Bounds the carried set by the log's head.
  void ForgetCarriedBeforeHead();
  void MarkUnhealthy(const std::shared_ptr<Stream>& stream);
  // Notes `pos` as claimed for `stream` under batch id `id` (stream->mu held).
  void ClaimLocked(Stream& stream, const wal::Position& pos, const std::string& id)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(stream.mu);
  void MarkWritten(const std::shared_ptr<Stream>& stream, const std::string& id, bool ok);

  // Who the batches say they come from: the registration state's.
  const Identity identity_;
  // The interval of the last live batch, for the agent's old records in the log, which do not
  // carry their own (nanoseconds).
  std::atomic<int64_t> last_interval_ns_{0};

  mutable base::Mutex mu_;
  std::shared_ptr<grpc::Channel> conn_ ABSL_GUARDED_BY(mu_);  // null once closed
  std::shared_ptr<pb::MetricsCollector::Stub> stub_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<Stream> stream_ ABSL_GUARDED_BY(mu_);
  std::string token_ ABSL_GUARDED_BY(mu_);
  bool destroying_ ABSL_GUARDED_BY(mu_) = false;

  std::atomic<int64_t> sends_{0};
  std::atomic<int64_t> errors_{0};
  std::atomic<int64_t> resent_{0};
  std::atomic<int64_t> unannounced_acks_{0};
  std::atomic<bool> reconnecting_{false};

  // Held across a live batch's append and its note on the stream, and across the replay's
  // check of a record and its note: a record is written once per stream.
  base::Mutex claim_mu_;
  std::shared_ptr<wal::WAL> wal_;
  int64_t dropped_seen_ ABSL_GUARDED_BY(claim_mu_) = 0;
  // Batch ids: a random prefix for this run, then a count.
  const std::string id_prefix_;
  std::atomic<uint64_t> next_id_{0};
  // The log's records written on some earlier stream of this run: sent again, they count as
  // resent.
  base::Mutex carried_mu_;
  std::set<uint64_t> carried_ ABSL_GUARDED_BY(carried_mu_);
  // Null: the token given at construction is used as it is.
  const std::shared_ptr<const registration::Credentials> credentials_;
  const ClientOptions opts_;
  const base::MonoTime started_;
  mutable SelfFigures self_;

  // Ends with the client: wakes the back-off and connection waits of the connection task.
  base::Context life_;
  base::CancelFunc end_life_;
  std::once_flag conn_once_;
  std::thread conn_thread_;
};

// Creates the client and starts its connection task; no stream exists yet when it returns.
// Errors: "grpc: dial \"<endpoint>\": <cause>".
// The collector is the one `cfg` and the state name (config::ResolveCollectorEndpoint), the
// batches carry the state's identity, and every open attempt refreshes the access token with
// `credentials` first (null: never; `access_token` is used as it is).
base::Result<std::shared_ptr<GRPCClient>> NewGRPCClient(
    const config::Config& cfg, const registration::State& state,
    std::shared_ptr<const registration::Credentials> credentials, std::shared_ptr<wal::WAL> wal,
    std::string access_token, ClientOptions opts = {});

}  // namespace zelqora::transport
