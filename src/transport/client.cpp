#include "transport/client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/sync_stream.h>

#include "base/log.h"
#include "base/quote.h"
#include "platform/paths.h"
#include "transport/batch.h"
#include "transport/credentials.h"
#include "transport/selfmetrics.h"
#include "transport/status.h"
#include "transport/stream.h"
#include "transport/stream_grpc.h"

namespace zelqora::transport {

using namespace std::chrono_literals;

DialFunc dial_collector = [](const std::string& target,
                             std::shared_ptr<grpc::ChannelCredentials> creds)
    -> base::Result<std::shared_ptr<grpc::Channel>> {
  auto channel = grpc::CreateChannel(target, std::move(creds));
  if (!channel) return base::Error::New("channel creation failed");
  return channel;
};

std::function<void(int)> exit_process = [](int status) {
  base::log::Flush();
  std::_Exit(status);
};

namespace {

// The client whose connection or listener task the current thread runs, if any.
thread_local const GRPCClient* t_running_for = nullptr;

const base::Error& ErrConnClosing() {
  static const base::Error kE = base::Error::New("grpc: the client connection is closing");
  return kE;
}

const base::Error& ErrChannelFailed() {
  static const base::Error kE = base::Error::New("connection to the collector failed");
  return kE;
}

base::Error RemoveFile(const std::string& path) {
  if (std::remove(path.c_str()) == 0) return {};
  int err = errno;
  return base::Wrap("remove " + path, base::Error::FromErrno(err));
}

// "interval_ms" as a base-10 signed integer: an optional sign, then digits only.
bool ParseMillis(const std::string& text, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t n = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (n < (std::numeric_limits<int64_t>::min() + d) / 10) return false;  // out of range
    n = n * 10 - d;
  }
  if (!negative) {
    if (n == std::numeric_limits<int64_t>::min()) return false;
    n = -n;
  }
  *out = n;
  return true;
}

base::Duration MillisToDuration(int64_t ms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  // An interval beyond what the duration type holds is as good as forever.
  if (ms > kMax) return base::Duration::max();
  return std::chrono::milliseconds(ms);
}

base::Duration RoundToMillis(base::Duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

}  // namespace

GRPCClient::GRPCClient(config::Config cfg, std::shared_ptr<grpc::Channel> conn,
                       std::shared_ptr<agent::WAL> wal, std::string token, std::string api_url,
                       std::string refresh_token, ClientOptions opts)
    : cfg_(std::move(cfg)),
      conn_(std::move(conn)),
      client_(pb::MetricsCollector::NewStub(conn_)),
      token_(std::move(token)),
      wal_(std::move(wal)),
      api_url_(std::move(api_url)),
      refresh_token_(std::move(refresh_token)),
      opts_(std::move(opts)),
      life_(base::Context::Background()) {
  started_ = opts_.now ? opts_.now() : std::chrono::steady_clock::now();
  auto [life, end] = base::WithCancel(base::Context::Background());
  life_ = life;
  end_life_ = end;
}

GRPCClient::~GRPCClient() {
  std::shared_ptr<Stream> st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    destroying_ = true;
    st = stream_;
  }
  end_life_();
  if (st) st->io->TryCancel();
  // Never on one of the client's own tasks: the deleter of NewGRPCClient moves a release that
  // happens there to a thread of its own.
  if (conn_thread_.joinable()) conn_thread_.join();
}

base::Result<std::shared_ptr<GRPCClient>> NewGRPCClient(
    const config::Config& cfg, std::shared_ptr<agent::WAL> wal, std::string access_token,
    std::string api_url, std::string refresh_token, ClientOptions opts) {
  const std::string endpoint = cfg.collector_endpoint;
  auto creds = TransportCredentials(cfg);
  auto conn = dial_collector(endpoint, creds);
  if (!conn) {
    return base::Error::WithCause(
        fmt::format("grpc: dial {}: {}", base::Quote(endpoint), conn.error().Message()),
        conn.error());
  }
  // A command callback may drop the last reference to the client on the listener task, which
  // the destructor has to wait for; that release is finished on a thread of its own.
  auto release = [](GRPCClient* p) {
    if (t_running_for == p) {
      std::thread([p] { delete p; }).detach();
    } else {
      delete p;
    }
  };
  std::shared_ptr<GRPCClient> c(
      new GRPCClient(cfg, std::move(conn.value()), std::move(wal), std::move(access_token),
                     std::move(api_url), std::move(refresh_token), std::move(opts)),
      release);
  c->StartConnectionTask();
  return c;
}

void GRPCClient::SetCollectInterval(base::Duration interval) {
  std::unique_lock<std::shared_mutex> lock(cfg_mu_);
  cfg_.collect_interval = interval;
}

config::Config GRPCClient::ConfigSnapshot() const {
  std::shared_lock<std::shared_mutex> lock(cfg_mu_);
  return cfg_;
}

bool GRPCClient::connected() const { return CurrentStream() != nullptr; }

std::shared_ptr<GRPCClient::Stream> GRPCClient::CurrentStream() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_;
}

base::Error GRPCClient::Close() {
  std::shared_ptr<Stream> st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!conn_) return ErrConnClosing();
    conn_.reset();
    client_.reset();
    st = stream_;
  }
  // The open stream holds the connection too; cancelling it lets the connection go.
  if (st) st->io->TryCancel();
  return {};
}

std::pair<bool, base::Error> GRPCClient::RefreshOnce() {
  const RefreshFunc& refresh = opts_.refresh_access_token
                                   ? opts_.refresh_access_token
                                   : RefreshFunc(registration::RefreshAccessToken);
  auto res = refresh(api_url_, refresh_token_);
  if (!res) {
    base::Error err = res.error();
    const auto* api = err.As<registration::APIError>();
    if (api && api->status_code == 401) {
      const std::string path =
          opts_.state_path.empty() ? platform::DefaultStatePath() : opts_.state_path;
      base::Error rm = opts_.remove_state ? opts_.remove_state(path) : RemoveFile(path);
      if (rm && !rm.Is(base::ErrNotExist())) {
        ZLOG("grpc: failed to delete revoked state: {}", rm);
      }
      return {true, err};
    }
    return {false, err};
  }
  std::lock_guard<std::mutex> lock(mu_);
  token_ = res->access_token;
  return {false, {}};
}

void GRPCClient::StartConnectionTask() {
  std::call_once(conn_once_, [this] {
    conn_thread_ = std::thread([this] {
      t_running_for = this;
      OpenStream();
    });
  });
}

bool GRPCClient::Backoff(base::Duration delay) {
  if (opts_.sleep) return opts_.sleep(life_, delay) && !life_.Done();
  return !life_.WaitFor(delay);
}

void GRPCClient::OpenStream() {
  bool expected = false;
  if (!reconnecting_.compare_exchange_strong(expected, true)) return;

  auto now = [this] { return opts_.now ? opts_.now() : std::chrono::steady_clock::now(); };
  base::Duration delay = opts_.backoff_base;
  int64_t attempt = 0;
  auto next_delay = [&] { delay = std::min(delay * 2, opts_.backoff_max); };

  for (;;) {
    if (life_.Done()) return;
    ++attempt;

    if (!api_url_.empty() && !refresh_token_.empty()) {
      auto [revoked, err] = RefreshOnce();
      if (revoked) break;
      if (err) {
        ZLOG("grpc: token refresh failed (attempt {}): {} (retry in {})", attempt, err, delay);
        if (!Backoff(delay)) return;
        next_delay();
        continue;
      }
    }

    std::string token;
    {
      std::lock_guard<std::mutex> lock(mu_);
      token = token_;
    }
    auto opened = StartStream(token);
    if (!opened) {
      if (life_.Done()) return;
      ZLOG("grpc: open stream attempt {}: {} (retry in {})", attempt, opened.error(), delay);
      if (!Backoff(delay)) return;
      next_delay();
      continue;
    }
    std::shared_ptr<Stream> st = std::move(opened.value());
    auto stream_start = now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (destroying_) {
        st->io->TryCancel();
        return;
      }
      stream_ = st;
    }
    ZLOG("grpc: stream established (attempt {})", attempt);

    std::thread listener([this, st] {
      t_running_for = this;
      ListenCommands(st);
    });
    ReplayWAL();
    listener.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stream_ == st) stream_.reset();
    }
    st.reset();

    base::Duration lifetime = now() - stream_start;
    if (lifetime >= opts_.healthy_stream) {
      delay = opts_.backoff_base;
      continue;
    }
    if (life_.Done()) return;
    ZLOG("grpc: stream died after {} — backing off {}", RoundToMillis(lifetime), delay);
    if (!Backoff(delay)) return;
    next_delay();
  }

  ZLOG("grpc: agent revoked — deleting state and exiting");
  if (opts_.on_terminal) {
    opts_.on_terminal();
  } else {
    exit_process(0);
  }
}

base::Error GRPCClient::WaitReady(grpc::Channel* channel) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.connect_timeout;
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      return ErrChannelFailed();
    }
    if (state == GRPC_CHANNEL_SHUTDOWN) return ErrConnClosing();
    if (life_.Done()) return base::ErrCanceled();
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return base::Error::New(
          fmt::format("no connection to the collector within {}", opts_.connect_timeout));
    }
    // Short slices, so that a client being destroyed does not wait out the whole timeout.
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, 100ms);
    if (channel->WaitForStateChange(state, std::chrono::system_clock::now() + slice)) {
      state = channel->GetState(/*try_to_connect=*/true);
    }
  }
  return {};
}

base::Result<std::shared_ptr<GRPCClient::Stream>> GRPCClient::StartStream(
    const std::string& token) {
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<pb::MetricsCollector::Stub> stub;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!conn_) return ErrConnClosing();
    conn = conn_;
    stub = client_;
  }
  if (opts_.open_stream_for_testing) {
    auto io = opts_.open_stream_for_testing(token);
    if (!io) return io.error();
    auto st = std::make_shared<Stream>();
    st->io = std::move(io.value());
    return st;
  }
  // The stream call itself returns at once even when the collector is unreachable, and fails
  // only at the first write; waiting for the channel makes "unreachable" an open failure.
  if (base::Error err = WaitReady(conn.get())) {
    if (!err.Is(ErrChannelFailed())) return err;
    // The channel knows why it failed only through a call: one that fails fast on a channel in
    // failure returns the reason at once. Bounded, in case the channel recovered meanwhile.
    grpc::ClientContext probe;
    probe.set_deadline(std::chrono::system_clock::now() + 200ms);
    auto rw = stub->StreamMetrics(&probe);
    grpc::Status status = rw->Finish();
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) return StatusError(status);
    return err;
  }
  auto st = std::make_shared<Stream>();
  st->io = std::make_unique<GRPCStreamIO>(stub.get(), token);
  return st;
}

void GRPCClient::ListenCommands(std::shared_ptr<Stream> stream) {
  pb::AgentCommand command;
  while (stream->io->Read(&command)) {
    HandleCommand(command);
    command.Clear();
  }
  grpc::Status status = stream->io->Finish();
  if (status.ok()) {
    ZLOG("grpc: server closed stream");
  } else {
    ZLOG("grpc: recv error: {}", StatusError(status));
  }
}

void GRPCClient::HandleCommand(const pb::AgentCommand& command) {
  switch (command.type()) {
    case pb::COMMAND_TYPE_SET_INTERVAL: {
      auto it = command.params().find("interval_ms");
      if (it == command.params().end()) return;
      int64_t ms = 0;
      if (!ParseMillis(it->second, &ms) || ms <= 0) return;
      base::Duration interval = std::max<base::Duration>(MillisToDuration(ms), 5s);
      SetCollectInterval(interval);
      on_set_interval(interval);
      return;
    }
    case pb::COMMAND_TYPE_FLUSH:
      on_flush();
      return;
    case pb::COMMAND_TYPE_RESTART:
      ZLOG("grpc: received RESTART — exiting for systemd restart");
      exit_process(0);
      return;
    case pb::COMMAND_TYPE_UPDATE_CONFIG:
      on_update_config();
      return;
    default:
      return;
  }
}

pb::MetricsBatch GRPCClient::BuildBatch(const agent::Metrics& metrics) const {
  config::Config cfg = ConfigSnapshot();
  auto batch_time =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  AgentFigures self;
  self.cpu_pct = SelfCPUPercent();
  self.mem_bytes = SelfMemBytes();
  self.sends = sends_.load();
  self.errors = errors_.load();
  self.collect_interval = cfg.collect_interval;
  self.wal_bytes = WalBytes();
  self.uptime_secs =
      UptimeSecs(started_, opts_.now ? opts_.now() : std::chrono::steady_clock::now());
  return FillBatch(cfg, batch_time, self, metrics);
}

}  // namespace zelqora::transport
