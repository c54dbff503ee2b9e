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
// Tasks (threads), and what each does:
// - the connection task (connection.cpp), one for the client's life from Start to Close: it
//   refreshes the access token through the agent's registration::Credentials (token.cpp; a
//   revocation has deleted the state file there, the task stops and ClientEvents::OnRevoked
//   tells the owner), waits a bounded time for the channel to connect, opens the stream with the
//   bearer token, replays the write-ahead log on it (delivery.cpp), then sleeps until something
//   on the stream is due (WatchStream) and replaces a stream that is no longer trusted. Failed
//   attempts back off 1 s, 2 s, ... up to 60 s, each wait drawn at random from the upper half of
//   that delay; a stream that lived 30 s or more reconnects after a random wait of up to
//   `reconnect_spread` with the delay back at 1 s.
// - one listener per stream, started and joined by the connection task: it reads the commands,
//   decodes them (command_parse.h) and hands them to ClientOptions::commands, or an ACK to the
//   ledger (command_dispatch.cpp).
// - the agent loop's thread, which calls Send (send.cpp) and Close.
//
// Who owns what: the client owns the channel, the ledger (ledger.h: what each stream carries and
// when a record settles; the client serialises it under ledger_mu_) and the connection task's
// thread; the current stream (CollectorStream: the call and its send turn) is shared by the
// connection task, its listener and the sends that found it current; the log is shared with the
// owner, which closes it. The client is released by its owner, never on a task of its own.
//
// Send builds a batch, appends it to the log, and writes it on the current stream in its turn,
// bounded by the context's deadline: a collector that stops reading gets its stream cancelled
// when the deadline passes. A batch that could not be sent stays in the log and Send returns an
// error.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/channel.h>

#include "agent/commands.h"
#include "agent/transport.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timer_thread.h"
#include "config/config.h"
#include "registration/credentials.h"
#include "registration/state.h"
#include "transport/batch.h"
#include "transport/collector_stream.h"
#include "transport/ledger.h"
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
  // The connection task wakes when something on the open stream is due (a write's stall limit,
  // a record's settle window) by the machine's clock. A test's fake clock moves without waking
  // it: then it reads the clock again at least this often. None: only when due.
  std::optional<base::Duration> recheck_every;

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
  // Where the collector's commands go, kept for the client's life, called on the listener task
  // until Close returns; null: they are dropped (ACK is the client's own). It must not own the
  // client: the client is never released on a task of its own.
  std::shared_ptr<agent::Commands> commands;
  // Whether NewGRPCClient starts the connection task; false: the owner calls Start.
  bool start_now = true;
};

class GRPCClient final : public agent::Transport {
 public:
  ~GRPCClient() override;
  GRPCClient(const GRPCClient&) = delete;
  GRPCClient& operator=(const GRPCClient&) = delete;

  // Starts the connection task (once; later calls do nothing). NewGRPCClient calls it unless
  // ClientOptions::start_now is false, for an owner that starts it once commands can be taken.
  void Start();

  // agent::Transport. Close ends the open stream in order (half-close, bounded wait) and stops
  // the client's tasks; when it returns, no command reaches ClientOptions::commands any more.
  // Not to be called from a command.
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
  int64_t unannounced_acks() const;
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
  size_t CarriedForTest() const;
  // One token refresh: (revoked, error).
  std::pair<bool, base::Error> RefreshOnceForTest() { return RefreshOnce(); }

 private:
  friend base::Result<std::shared_ptr<GRPCClient>> NewGRPCClient(
      const config::Config& cfg, const registration::State& state,
      std::shared_ptr<const registration::Credentials> credentials, std::shared_ptr<wal::WAL> wal,
      std::string access_token, ClientOptions opts);
  using StreamPtr = std::shared_ptr<CollectorStream>;

  GRPCClient(Identity identity, std::shared_ptr<grpc::Channel> conn, std::shared_ptr<wal::WAL> wal,
             std::string token, std::shared_ptr<const registration::Credentials> credentials,
             ClientOptions opts);

  // client.cpp
  StreamPtr CurrentStream() const;
  // Forgets `stream` unless the connection task has put another in its place.
  void DropStream(const StreamPtr& stream);
  // Ends `stream` in order (CollectorStream::Stop) and settles what its end settles.
  void StopStream(const StreamPtr& stream);

  // connection.cpp
  void ConnectionLoop();
  // Waits until the channel is ready, then starts a call carrying `token` (if any).
  base::Result<std::unique_ptr<StreamIO>> OpenCall(const std::string& token);
  base::Error WaitReady(grpc::Channel* channel);
  void ListenCommands(StreamPtr stream);
  // Until `stream` ends: settles what ages on it when it is due, and replaces it once it is no
  // longer trusted.
  void WatchStream(const StreamPtr& stream);
  // The connection task sleeps until the ledger's next due time as it saw it (watch_until_).
  // What makes something due sooner after that, a write beginning (its stall limit) or a write
  // ending (its record's settle window, when the watch waits for nothing sooner), arms the
  // process's timer thread to poke `stream` then; nothing else needs a wake-up of that task,
  // which at one batch a cycle would otherwise wake once or twice a cycle to find nothing due.
  // A stream that ended meanwhile takes a poke it ignores.
  void WatchWriteBegins(const StreamPtr& stream) ABSL_EXCLUSIVE_LOCKS_REQUIRED(ledger_mu_);
  void WatchWriteEnded(const StreamPtr& stream, bool written)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(ledger_mu_);
  // The watch computed `due` and sleeps until then: the timers above are not needed any more.
  void WatchSleepsUntil(std::optional<base::MonoTime> due)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(ledger_mu_);
  // Pokes `stream` at `at` on the client's clock.
  base::timer_thread::Handle PokeAt(const StreamPtr& stream, base::MonoTime at) const;
  // Back-off wait; false when the client is closing.
  bool Backoff(base::Duration delay);
  // Whether Close was called.
  bool Closing() const;
  // `text` (from a server, say) without the access and refresh tokens, for the log.
  std::string Redacted(std::string text) const;

  // token.cpp
  std::pair<bool, base::Error> RefreshOnce();

  // command_dispatch.cpp; `stream` is the one the command came on (null in tests of other
  // commands).
  void HandleCommand(const StreamPtr& stream, const pb::AgentCommand& command);

  // send.cpp
  // Stamped with `taken_at`, or now when not given; `interval` is the one the list was taken at.
  pb::MetricsBatch BuildBatch(const agent::Metrics& metrics, base::Duration interval,
                              std::optional<agent::SysTime> taken_at = std::nullopt) const;
  // Writes one batch on `stream` and tells the ledger how it went; `deadline` bounds the wait
  // for the turn and the write.
  base::Error WriteOn(const StreamPtr& stream, const pb::MetricsBatch& batch,
                      std::optional<base::MonoTime> deadline, CollectorStream::Who who);

  // delivery.cpp
  // A batch id no other batch of this agent has.
  std::string NextBatchID();
  // Appends the batch to the log and claims it on the current stream. Returns that stream
  // (null: none) and whether the batch is this send's to write (false: the replay has it).
  std::pair<StreamPtr, bool> KeepAndClaim(const pb::MetricsBatch& batch);
  // Sends what the log holds on `stream`, paced, taking turns with the live sends.
  void ReplayWAL(const StreamPtr& stream);
  // What the ledger settled leaves the log.
  void SettleInLog(const std::vector<wal::Position>& done);
  // The ledger hears how `stream` ended; what that settles leaves the log.
  void SettleAtEnd(const StreamPtr& stream);
  void TellHead();

  // Who the batches say they come from: the registration state's.
  const Identity identity_;
  // The interval of the last live batch, for the agent's old records in the log, which do not
  // carry their own (nanoseconds).
  std::atomic<int64_t> last_interval_ns_{0};

  mutable base::Mutex mu_;
  std::shared_ptr<grpc::Channel> conn_ ABSL_GUARDED_BY(mu_);  // null once closed
  std::shared_ptr<pb::MetricsCollector::Stub> stub_ ABSL_GUARDED_BY(mu_);
  StreamPtr stream_ ABSL_GUARDED_BY(mu_);
  std::string token_ ABSL_GUARDED_BY(mu_);

  std::atomic<int64_t> sends_{0};
  std::atomic<int64_t> errors_{0};
  std::atomic<int64_t> resent_{0};

  std::shared_ptr<wal::WAL> wal_;
  std::atomic<int64_t> dropped_seen_{0};
  // What each stream carries and when it settles. Taken alone: no other lock is held with it.
  mutable base::Mutex ledger_mu_;
  Ledger ledger_ ABSL_GUARDED_BY(ledger_mu_);
  // Until when the connection task's watch sleeps (opts_.clock; max: for nothing, or it is not
  // watching), and the pokes armed for what fell due sooner since.
  base::MonoTime watch_until_ ABSL_GUARDED_BY(ledger_mu_) = base::MonoTime::max();
  std::optional<base::timer_thread::Handle> stall_poke_ ABSL_GUARDED_BY(ledger_mu_);
  std::optional<base::timer_thread::Handle> window_poke_ ABSL_GUARDED_BY(ledger_mu_);
  // Batch ids: a random prefix for this run, then a count.
  const std::string id_prefix_;
  std::atomic<uint64_t> next_id_{0};
  // Null: the token given at construction is used as it is.
  const std::shared_ptr<const registration::Credentials> credentials_;
  const ClientOptions opts_;
  const base::MonoTime started_;
  mutable SelfFigures self_;

  // Ends at Close or destruction: wakes the back-off and connection waits of the connection
  // task.
  base::Context life_;
  base::CancelFunc end_life_;
  std::once_flag conn_once_;
  std::thread conn_thread_;
};

// Creates the client and, unless `opts.start_now` is false, starts its connection task; no
// stream exists yet when it returns.
// Errors: "grpc: dial \"<endpoint>\": <cause>".
// The collector is the one `cfg` and the state name (config::ResolveCollectorEndpoint), the
// batches carry the state's identity, and every open attempt refreshes the access token with
// `credentials` first (null: never; `access_token` is used as it is).
base::Result<std::shared_ptr<GRPCClient>> NewGRPCClient(
    const config::Config& cfg, const registration::State& state,
    std::shared_ptr<const registration::Credentials> credentials, std::shared_ptr<wal::WAL> wal,
    std::string access_token, ClientOptions opts = {});

}  // namespace zelqora::transport
