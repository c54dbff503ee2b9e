#pragma once
// GRPCClient: the agent's transport when a collector endpoint is known. It keeps one
// StreamMetrics stream open for the life of the process and reconnects with back-off.
//
//   transport::ClientOptions o;
//   o.events = &ends;   // hears of revocation and RESTART
//   auto c = transport::NewGRPCClient(cfg, wal, access_token, cfg.cmp_api_url, refresh, o);
//   if (!c.ok()) ... fall back to the logging-only transport ...
//   (*c)->on_set_interval.Set([a](base::Duration d) { a->SetInterval(d); });
//   (*c)->Send(ctx, metrics);   // from the agent loop
//
// One connection task runs for the client's whole life (connection.cpp): it refreshes the
// access token (token.cpp; a 401 means the agent was revoked: the state file is deleted, the
// task stops and ClientEvents::OnRevoked tells the owner), waits a bounded time for the channel
// to connect, opens the stream with the bearer token, replays the write-ahead log on it
// (replay.cpp), and waits for the stream's listener, which runs the server's commands
// (commands.cpp; RESTART goes to ClientEvents::OnRestart). Failed attempts back off 1 s, 2 s,
// ... up to 60 s, each wait drawn at random from the upper half of that delay; a stream that
// lived 30 s or more reconnects at once with the delay back at 1 s.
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
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/channel.h>

#include "agent/transport.h"
#include "agent/wal.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/config.h"
#include "transport/callback.h"
#include "transport/pb.h"
#include "transport/seams.h"
#include "transport/selfmetrics.h"
#include "transport/stream.h"

namespace zelqora::transport {

// Timings, paths and seams of one client. Every field left unchanged is the production
// behaviour; tests shorten the waits and put fakes in place of the seams. The objects pointed
// to must outlive the client.
struct ClientOptions {
  std::string state_path;  // the state file a revocation deletes; default DefaultStatePath()

  base::Duration backoff_base = std::chrono::seconds(1);
  base::Duration backoff_max = std::chrono::seconds(60);
  // A stream that lived this long reconnects at once with the delay reset.
  base::Duration healthy_stream = std::chrono::seconds(30);
  // How long one open attempt waits for the channel to connect.
  base::Duration connect_timeout = std::chrono::seconds(20);
  // How long a stop waits for the collector to end the half-closed stream, having read what was
  // still on its way, before it cancels the stream.
  base::Duration stop_flush_timeout = std::chrono::seconds(5);
  // A replayed record leaves the log once the collector cannot lose it any more: when the
  // stream ended without being cancelled by a stop, or when the stream stayed up this long
  // after the replay's last write (a collector that reads at all has read it by then).
  base::Duration replay_settle = std::chrono::seconds(5);

  Dialer* dialer = &GRPCDialer();
  HostResolver* resolver = &SystemResolver();  // for the security choice
  TokenRefresher* refresher = &ControlPlaneRefresher();
  StateRemover* state_remover = &FileStateRemover();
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
  // Spreads each back-off wait over the upper half of its delay (SpreadDelay), so that agents
  // that lost the collector together do not come back together.
  RandomSource* random = &ProcessRandom();
  SelfSource* self_source = &PlatformSelfSource();
  // Null: streams are StreamMetrics calls on the dialled channel.
  StreamOpener* stream_opener = nullptr;
  // Who hears of revocation and RESTART; null: nobody (the client only logs them).
  ClientEvents* events = nullptr;
};

class GRPCClient final : public agent::Transport {
 public:
  ~GRPCClient() override;
  GRPCClient(const GRPCClient&) = delete;
  GRPCClient& operator=(const GRPCClient&) = delete;

  // agent::Transport
  // With a log: every new stream replays it.
  bool ReplaysLog() const override { return wal_ != nullptr; }
  base::Error Close() override;
  base::Error Send(const base::Context& ctx, const agent::Metrics& metrics) override;

  // Stores the collection interval reported in every batch.
  void SetCollectInterval(base::Duration interval);
  config::Config ConfigSnapshot() const;

  // Command callbacks, installed by start-up at any time (also while the listener runs). A
  // command that arrives before its callback is installed does nothing for it.
  Callback<void(base::Duration)> on_set_interval;
  Callback<void()> on_flush;
  Callback<void()> on_update_config;

  // Batches sent on a stream (live and replayed) and live sends that failed.
  int64_t sends() const { return sends_.load(); }
  int64_t errors() const { return errors_.load(); }
  // Whether a stream is open now.
  bool connected() const;
  // The size of the write-ahead log, as reported in every batch.
  int64_t WalBytes() const;

  // One pass of the steps the tasks run, for tests and benchmarks to drive one at a time.
  pb::MetricsBatch BuildBatchForTest(const agent::Metrics& metrics) const {
    return BuildBatch(metrics);
  }
  void ReplayWALForTest() { ReplayWAL(); }
  void HandleCommandForTest(const pb::AgentCommand& command) { HandleCommand(command); }
  // One token refresh: (revoked, error).
  std::pair<bool, base::Error> RefreshOnceForTest() { return RefreshOnce(); }

 private:
  friend base::Result<std::shared_ptr<GRPCClient>> NewGRPCClient(
      const config::Config& cfg, std::shared_ptr<agent::WAL> wal, std::string access_token,
      std::string api_url, std::string refresh_token, ClientOptions opts);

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
    // The replay pass on this stream: where the records it read end, how many of them it has
    // written (or passed over) and how many of them already left the log.
    std::shared_ptr<const agent::WALSnapshot> replayed ABSL_GUARDED_BY(mu);
    size_t replayed_written ABSL_GUARDED_BY(mu) = 0;
    size_t replayed_consumed ABSL_GUARDED_BY(mu) = 0;
    base::MonoTime last_replayed_write ABSL_GUARDED_BY(mu){};
  };

  GRPCClient(config::Config cfg, std::shared_ptr<grpc::Channel> conn,
             std::shared_ptr<agent::WAL> wal, std::string token, std::string api_url,
             std::string refresh_token, ClientOptions opts);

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
  // Back-off wait; false when the client is being destroyed.
  bool Backoff(base::Duration delay);
  // Whether Close was called.
  bool Closing() const;
  // `text` (from a server, say) without the access and refresh tokens, for the log.
  std::string Redacted(std::string text) const;

  // token.cpp
  std::pair<bool, base::Error> RefreshOnce();

  // commands.cpp
  void HandleCommand(const pb::AgentCommand& command);

  // send.cpp
  // Stamped with `taken_at`, or now when not given.
  pb::MetricsBatch BuildBatch(const agent::Metrics& metrics,
                              std::optional<agent::SysTime> taken_at = std::nullopt) const;
  // Writes one batch in the stream's turn; a non-null `ctx` bounds the wait for the turn and
  // the write by its deadline or cancellation.
  base::Error SendOnStream(const std::shared_ptr<Stream>& stream, const pb::MetricsBatch& batch,
                           const base::Context* ctx);

  // replay.cpp
  // Whether the batch is now in the log.
  bool WalAppend(const pb::MetricsBatch& batch);
  void ReplayWAL();
  // ReplayWAL in its turn over the log.
  void ReplayPass();
  // Removes from the log the records the replay wrote on `stream` that can no longer be lost
  // (see ClientOptions::replay_settle).
  void SettleReplayed(const std::shared_ptr<Stream>& stream);

  mutable base::Mutex cfg_mu_;
  config::Config cfg_ ABSL_GUARDED_BY(cfg_mu_);

  mutable base::Mutex mu_;
  std::shared_ptr<grpc::Channel> conn_ ABSL_GUARDED_BY(mu_);  // null once closed
  std::shared_ptr<pb::MetricsCollector::Stub> stub_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<Stream> stream_ ABSL_GUARDED_BY(mu_);
  std::string token_ ABSL_GUARDED_BY(mu_);
  bool destroying_ ABSL_GUARDED_BY(mu_) = false;

  std::atomic<int64_t> sends_{0};
  std::atomic<int64_t> errors_{0};
  std::atomic<bool> reconnecting_{false};

  std::shared_ptr<agent::WAL> wal_;
  const std::string api_url_;
  const std::string refresh_token_;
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
base::Result<std::shared_ptr<GRPCClient>> NewGRPCClient(
    const config::Config& cfg, std::shared_ptr<agent::WAL> wal, std::string access_token,
    std::string api_url, std::string refresh_token, ClientOptions opts = {});

}  // namespace zelqora::transport
