#pragma once
// GRPCClient: the agent's transport when a collector endpoint is known. It keeps one
// StreamMetrics stream open for the life of the process and reconnects with back-off.
//
//   auto c = transport::NewGRPCClient(cfg, wal, access_token, cfg.CmpAPIURL, st.RefreshToken);
//   if (!c) ... fall back to the logging-only transport ...
//   (*c)->OnSetInterval.Set([a](base::Duration d) { a->SetInterval(d); });
//   (*c)->Send(ctx, metrics);   // from the agent loop
//
// One connection task runs for the client's whole life: it refreshes the access token (a 401
// means the agent was revoked: the state file is deleted and the process ends through
// onTerminal), waits a bounded time for the channel to connect, opens the stream with the bearer
// token, replays the write-ahead log on it, and waits for the stream's listener, which runs
// the server's commands. Failed attempts back off 1 s, 2 s, ... up to 60 s; a stream that lived
// 30 s or more reconnects at once with the delay back at 1 s.
//
// Send builds a batch and writes it on the current stream, one write at a time, bounded by the
// context's deadline: a collector that stops reading gets its stream cancelled when the deadline
// passes. A batch that could not be sent goes into the write-ahead log as its Protocol Buffers
// encoding and Send returns an error.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include "agent/transport.h"
#include "agent/wal.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "registration/client.h"
#include "transport/callback.h"
#include "transport/pb.h"
#include "transport/stream.h"

namespace zelqora::transport {

// Creates the connection to `target` without waiting for it to connect. Replaceable; the default
// is gRPC's channel creation with the given credentials and no other option.
using DialFunc = std::function<base::Result<std::shared_ptr<grpc::Channel>>(
    const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds)>;
extern DialFunc dial_collector;

// Ends the process with `status`. Replaceable; the default flushes the log and exits at once,
// without running destructors (other tasks may still be using the objects they would destroy).
extern std::function<void(int status)> exit_process;

using RefreshFunc = std::function<base::Result<registration::RefreshResult>(
    const std::string& api_url, const std::string& refresh_token)>;

// Replaceable operations and timings of one client. Every field left empty or unchanged is the
// production behaviour; tests shorten the waits.
struct ClientOptions {
  RefreshFunc refresh_access_token;                                  // default RefreshAccessToken
  std::function<base::Error(const std::string& path)> remove_state;  // default: delete the file
  std::function<void()> on_terminal;                                 // default: exitProcess(0)
  std::string state_path;                                            // default DefaultStatePath()

  base::Duration backoff_base = std::chrono::seconds(1);
  base::Duration backoff_max = std::chrono::seconds(60);
  // A stream that lived this long reconnects at once with the delay reset.
  base::Duration healthy_stream = std::chrono::seconds(30);
  // How long one open attempt waits for the channel to connect.
  base::Duration connect_timeout = std::chrono::seconds(20);

  // The monotonic clock, and the back-off wait (returns false when `ctx` ended first).
  std::function<base::MonoTime()> now;
  std::function<bool(const base::Context& ctx, base::Duration d)> sleep;

  // Test hook: opens a stream carrying `token` in place of the gRPC channel.
  std::function<base::Result<std::unique_ptr<StreamIO>>(const std::string& token)>
      open_stream_for_testing;
};

class GRPCClient final : public agent::Transport {
 public:
  ~GRPCClient() override;
  GRPCClient(const GRPCClient&) = delete;
  GRPCClient& operator=(const GRPCClient&) = delete;

  // agent::Transport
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

  // --- internal steps, public so that tests can drive them one at a time ---

  pb::MetricsBatch BuildBatch(const agent::Metrics& metrics) const;
  // One token refresh: (revoked, error).
  std::pair<bool, base::Error> RefreshOnce();
  void HandleCommand(const pb::AgentCommand& command);
  void WalAppend(const pb::MetricsBatch& batch);
  void ReplayWAL();
  int64_t WalBytes() const;

 private:
  friend base::Result<std::shared_ptr<GRPCClient>> NewGRPCClient(
      const config::Config& cfg, std::shared_ptr<agent::WAL> wal, std::string access_token,
      std::string api_url, std::string refresh_token, ClientOptions opts);
  struct Stream {
    std::unique_ptr<StreamIO> io;
    // One write in flight per stream: live sends and the replay pass take turns.
    std::timed_mutex send_mu;
  };

  GRPCClient(config::Config cfg, std::shared_ptr<grpc::Channel> conn,
             std::shared_ptr<agent::WAL> wal, std::string token, std::string api_url,
             std::string refresh_token, ClientOptions opts);

  void StartConnectionTask();
  void OpenStream();
  // Waits until the channel is ready, then starts a stream carrying `token` (if any).
  base::Result<std::shared_ptr<Stream>> StartStream(const std::string& token);
  base::Error WaitReady(grpc::Channel* channel);
  void ListenCommands(std::shared_ptr<Stream> stream);
  // Writes one batch, one write at a time per stream; a non-null `ctx` bounds the wait for the
  // stream and the write by its deadline or cancellation.
  base::Error SendOnStream(const std::shared_ptr<Stream>& stream, const pb::MetricsBatch& batch,
                           const base::Context* ctx);
  std::shared_ptr<Stream> CurrentStream() const;
  // Back-off wait; false when the client is being destroyed.
  bool Backoff(base::Duration delay);

  config::Config cfg_;  // guarded by cfg_mu_
  mutable std::shared_mutex cfg_mu_;

  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> conn_;                 // guarded by mu_; null once closed
  std::shared_ptr<pb::MetricsCollector::Stub> client_;  // guarded by mu_
  std::shared_ptr<Stream> stream_;                      // guarded by mu_
  std::string token_;                                   // guarded by mu_
  bool destroying_ = false;                             // guarded by mu_

  std::atomic<int64_t> sends_{0};
  std::atomic<int64_t> errors_{0};
  std::atomic<bool> reconnecting_{false};
  base::MonoTime started_;

  std::shared_ptr<agent::WAL> wal_;
  const std::string api_url_;
  const std::string refresh_token_;
  const ClientOptions opts_;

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
