// The stream client as an object: creation, the release of the last reference, Close and the
// state the tasks share. The tasks themselves are in connection.cpp, token.cpp, commands.cpp,
// send.cpp and delivery.cpp.
#include "transport/client.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "transport/client_internal.h"
#include "transport/credentials.h"

namespace zelqora::transport {

namespace internal {

namespace {
// The client whose connection or listener task the current thread runs, if any.
thread_local const GRPCClient* t_running_for = nullptr;
}  // namespace

const base::Error& ErrConnClosing() {
  static const base::Error kE = base::Error::New("grpc: the client connection is closing");
  return kE;
}

void MarkTaskOf(const GRPCClient* client) { t_running_for = client; }
bool RunsTaskOf(const GRPCClient* client) { return t_running_for == client; }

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
  std::shared_ptr<Stream> st;
  {
    base::MutexLock lock(mu_);
    destroying_ = true;
    st = stream_;
  }
  end_life_();
  if (st) {
    {
      base::MutexLock lock(st->mu);
      st->cancelled_by_stop = true;
    }
    st->io->TryCancel();
  }
  // Never on one of the client's own tasks: the deleter of NewGRPCClient moves a release that
  // happens there to a thread of its own.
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
  // A command may drop the last reference to the client on the listener task, which
  // the destructor has to wait for; that release is finished on a thread of its own.
  auto release = [](GRPCClient* p) {
    if (internal::RunsTaskOf(p)) {
      std::thread([p] { delete p; }).detach();
    } else {
      delete p;
    }
  };
  std::shared_ptr<GRPCClient> c(
      new GRPCClient(IdentityOf(state), std::move(conn.value()), std::move(wal),
                     std::move(access_token), std::move(credentials), std::move(opts)),
      release);
  c->StartConnectionTask();
  return c;
}

bool GRPCClient::connected() const { return CurrentStream() != nullptr; }

std::shared_ptr<GRPCClient::Stream> GRPCClient::CurrentStream() const {
  base::MutexLock lock(mu_);
  return stream_;
}

void GRPCClient::DropStream(const std::shared_ptr<Stream>& stream) {
  base::MutexLock lock(mu_);
  if (stream_ == stream) stream_.reset();
}

base::Error GRPCClient::Close() {
  std::shared_ptr<Stream> st;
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
  return {};
}

void GRPCClient::StopStream(const std::shared_ptr<Stream>& stream) {
  // gRPC's waits run on the machine's clocks, so this one does too.
  const base::MonoTime deadline =
      base::AddSaturated(std::chrono::steady_clock::now(), opts_.stop_flush_timeout);
  // The half-close is a write of its own: it waits for the write in flight.
  if (stream->turn.Take(deadline)) {
    bool first;
    {
      base::MutexLock lock(stream->mu);
      first = !stream->half_closed;
      stream->half_closed = true;
    }
    if (first) stream->io->WritesDone();
    stream->turn.Give();
  }
  bool ended;
  {
    base::MutexLock lock(stream->mu);
    ended = stream->ended.WaitUntil(lock, deadline, [&] {
      stream->mu.AssertHeld();
      return stream->end.has_value();
    });
    if (!ended) stream->cancelled_by_stop = true;
  }
  if (!ended) stream->io->TryCancel();
  // The process may end right after the stop: what the collector confirmed leaves the log now.
  SettleAtEnd(stream);
}

}  // namespace zelqora::transport
