// The send path of the stream client: live sends, the write-ahead log of batches that could
// not be sent, and the replay of that log on every new stream.
#include <mutex>

#include "base/log.h"
#include "transport/client.h"

namespace zelqora::transport {

namespace {

const base::Error& ErrStreamClosed() {
  static const base::Error kE = base::Error::New("stream closed");
  return kE;
}

// Cancels a stream when a send's context ends while that send is still writing. The flag keeps
// a deadline that fires just after the write finished from killing a healthy stream.
struct WriteGuard {
  std::mutex mu;
  bool writing = true;
};

}  // namespace

base::Error GRPCClient::SendOnStream(const std::shared_ptr<Stream>& stream,
                                     const pb::MetricsBatch& batch, const base::Context* ctx) {
  std::unique_lock<std::timed_mutex> turn(stream->send_mu, std::defer_lock);
  std::optional<base::MonoTime> deadline = ctx ? ctx->Deadline() : std::nullopt;
  if (deadline) {
    if (!turn.try_lock_until(*deadline)) {
      // The write ahead of us is stuck (the collector stopped reading): give up the stream.
      stream->io->TryCancel();
      return base::ErrDeadlineExceeded();
    }
  } else {
    turn.lock();
  }

  auto guard = std::make_shared<WriteGuard>();
  uint64_t watch = 0;
  if (ctx) {
    std::weak_ptr<Stream> weak = stream;
    watch = ctx->OnDone([guard, weak] {
      std::lock_guard<std::mutex> lock(guard->mu);
      if (!guard->writing) return;
      if (auto s = weak.lock()) s->io->TryCancel();
    });
  }
  bool ok = stream->io->Write(batch);
  if (ctx) {
    {
      std::lock_guard<std::mutex> lock(guard->mu);
      guard->writing = false;
    }
    ctx->RemoveOnDone(watch);
  }
  if (ok) return {};
  if (ctx && ctx->Done()) return ctx->Err();
  return ErrStreamClosed();
}

base::Error GRPCClient::Send(const base::Context& ctx, const agent::Metrics& metrics) {
  pb::MetricsBatch batch = BuildBatch(metrics);
  std::shared_ptr<Stream> stream = CurrentStream();
  if (!stream) {
    errors_.fetch_add(1);
    WalAppend(batch);
    return base::Error::New("grpc: no active stream (batch buffered in WAL)");
  }
  base::Error err = SendOnStream(stream, batch, &ctx);
  if (!err) {
    sends_.fetch_add(1);
    return {};
  }
  errors_.fetch_add(1);
  WalAppend(batch);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A stream the connection task opened meanwhile is not the one that failed.
    if (stream_ == stream) stream_.reset();
  }
  StartConnectionTask();  // already running for the client's life: returns at once
  return base::Error::WithCause(
      fmt::format("grpc: send: {} (batch buffered in WAL)", err.Message()), err);
}

void GRPCClient::WalAppend(const pb::MetricsBatch& batch) {
  if (!wal_) return;
  std::string bytes;
  if (!batch.SerializeToString(&bytes)) {
    ZLOG("grpc: wal marshal failed: {}", base::Error::New("cannot encode MetricsBatch"));
    return;
  }
  if (base::Error err = wal_->Append(bytes)) ZLOG("grpc: wal append failed: {}", err);
}

void GRPCClient::ReplayWAL() {
  if (!wal_) return;
  auto snap = wal_->ReplaySnapshot();
  if (!snap || snap->records.empty()) return;
  const size_t total = snap->records.size();
  ZLOG("grpc: replaying {} WAL entries", total);

  int64_t sent = 0;
  pb::MetricsBatch batch;
  for (const std::string& record : snap->records) {
    batch.Clear();
    // The agent loop's own records share the log; they are not batches and are passed over.
    if (!batch.ParseFromString(record)) continue;
    std::shared_ptr<Stream> stream = CurrentStream();
    if (!stream) {
      ZLOG("grpc: WAL replay aborted — stream lost ({}/{} sent)", sent, total);
      return;
    }
    if (base::Error err = SendOnStream(stream, batch, nullptr)) {
      ZLOG("grpc: WAL replay send failed at {}/{}: {}", sent + 1, total, err);
      return;
    }
    ++sent;
    sends_.fetch_add(1);
  }
  // Only what this pass read goes: records appended meanwhile (a failed live send, the agent
  // loop's own record) stay for the next pass.
  if (base::Error err = wal_->Consume(*snap)) ZLOG("grpc: wal truncate after replay: {}", err);
  ZLOG("grpc: WAL replay complete ({} entries)", sent);
}

int64_t GRPCClient::WalBytes() const { return wal_ ? wal_->SizeBytes() : 0; }

}  // namespace zelqora::transport
