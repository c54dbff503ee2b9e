// The stream client as an object: creation, Close, destruction and the state the tasks share.
// The tasks themselves are in connection.cpp, token.cpp, command_dispatch.cpp, send.cpp and
// delivery.cpp.
#include "transport/client.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "transport/channel_security.h"
#include "transport/client_internal.h"

namespace zelqora::transport {

namespace internal {

const base::Error& ErrConnClosing() {
  static const base::Error kE = base::Error::New("grpc: the client connection is closing");
  return kE;
}

}  // namespace internal

GRPCClient::GRPCClient(Identity identity, std::shared_ptr<grpc::Channel> conn,
                       std::shared_ptr<wal::WAL> wal, std::string token,
                       std::shared_ptr<const registration::Credentials> credentials,
                       ClientOptions opts)
    : identity_(std::move(identity)),
      conn_(std::move(conn)),
      stub_(pb::MetricsCollector::NewStub(conn_)),
      token_(std::move(token)),
      wal_(std::move(wal)),
      ledger_({opts.settle_window, opts.write_stall_limit}, *opts.clock),
      id_prefix_(internal::RunPrefix()),
      credentials_(std::move(credentials)),
      opts_(std::move(opts)),
      started_(opts_.clock->Monotonic()),
      self_(*opts_.self_source),
      life_(base::Context::Background()) {
  auto [life, end] = base::WithCancel(base::Context::Background());
  life_ = life;
  end_life_ = end;
}

GRPCClient::~GRPCClient() {
  end_life_();
  // As a kill leaves it: the stream torn down without a half-close.
  if (StreamPtr st = CurrentStream()) st->Cancel(true);
  if (conn_thread_.joinable()) conn_thread_.join();
}

base::Result<std::shared_ptr<GRPCClient>> NewGRPCClient(
    const config::Config& cfg, const registration::State& state,
    std::shared_ptr<const registration::Credentials> credentials, std::shared_ptr<wal::WAL> wal,
    std::string access_token, ClientOptions opts) {
  config::Config target = cfg;
  target.collector_endpoint = config::ResolveCollectorEndpoint(cfg, state.collector_endpoint);
  const std::string endpoint = target.collector_endpoint;
  auto creds = TransportCredentials(target, *opts.resolver);
  auto conn = opts.dialer->Dial(endpoint, creds);
  if (!conn) {
    return base::Error::WithCause(
        fmt::format("grpc: dial {}: {}", base::Quote(endpoint), conn.error().Message()),
        conn.error());
  }
  const bool start = opts.start_now;
  std::shared_ptr<GRPCClient> c(new GRPCClient(IdentityOf(state), std::move(conn.value()),
                                               std::move(wal), std::move(access_token),
                                               std::move(credentials), std::move(opts)));
  if (start) c->Start();
  return c;
}

void GRPCClient::Start() {
  std::call_once(conn_once_, [this] { conn_thread_ = std::thread([this] { ConnectionLoop(); }); });
}

bool GRPCClient::connected() const { return CurrentStream() != nullptr; }

int64_t GRPCClient::unannounced_acks() const {
  base::MutexLock lock(ledger_mu_);
  return ledger_.UnannouncedAcks();
}

size_t GRPCClient::CarriedForTest() const {
  base::MutexLock lock(ledger_mu_);
  return ledger_.Carried();
}

GRPCClient::StreamPtr GRPCClient::CurrentStream() const {
  base::MutexLock lock(mu_);
  return stream_;
}

void GRPCClient::DropStream(const StreamPtr& stream) {
  base::MutexLock lock(mu_);
  if (stream_ == stream) stream_.reset();
}

base::Error GRPCClient::Close() {
  StreamPtr st;
  {
    base::MutexLock lock(mu_);
    if (!conn_) return internal::ErrConnClosing();
    conn_.reset();
    stub_.reset();
    st = stream_;
  }
  // The open stream holds the connection too; it ends here, orderly when the collector
  // answers in time.
  if (st) StopStream(st);
  end_life_();
  // The connection task ends with its stream (or its back-off), and the listener with it.
  if (conn_thread_.joinable()) conn_thread_.join();
  return {};
}

void GRPCClient::StopStream(const StreamPtr& stream) {
  // gRPC's waits run on the machine's clocks, so this one does too.
  stream->Stop(base::AddSaturated(std::chrono::steady_clock::now(), opts_.stop_flush_timeout));
  // The process may end right after the stop: what the collector confirmed leaves the log now.
  SettleAtEnd(stream);
}

}  // namespace zelqora::transport
