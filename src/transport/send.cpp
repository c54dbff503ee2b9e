// Live sends of the stream client: the batch is built, kept in the write-ahead log, and written
// on the current stream in that stream's turn, bounded by the send's deadline (delivery.cpp
// says when it leaves the log).
#include "base/log.h"
#include "transport/batch.h"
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
  base::Mutex mu;
  bool writing ABSL_GUARDED_BY(mu) = true;
};

}  // namespace

bool GRPCClient::SendTurn::Take(std::optional<base::MonoTime> deadline, Who who) {
  base::MutexLock lock(mu_);
  const bool live = who == Who::kLive;
  auto free = [&] {
    mu_.AssertHeld();
    return !taken_ && (live || live_waiting_ == 0);
  };
  if (live) ++live_waiting_;
  bool got = true;
  if (deadline) {
    got = free_.WaitUntil(lock, *deadline, free);
  } else {
    free_.Wait(lock, free);
  }
  if (live) --live_waiting_;
  if (!got) {
    // A replay that waited for this send may go on.
    free_.NotifyAll();
    return false;
  }
  taken_ = true;
  return true;
}

void GRPCClient::SendTurn::Give() {
  {
    base::MutexLock lock(mu_);
    taken_ = false;
  }
  free_.NotifyAll();
}

pb::MetricsBatch GRPCClient::BuildBatch(const agent::Metrics& metrics, base::Duration interval,
                                        std::optional<agent::SysTime> taken_at) const {
  AgentFigures self;
  self.cpu_pct = self_.CPUPercent();
  self.mem_bytes = self_.MemBytes();
  self.sends = sends_.load();
  self.errors = errors_.load();
  self.collect_interval = interval;
  self.wal_bytes = WALBytes();
  self.uptime_secs = UptimeSecs(started_, opts_.clock->Monotonic());
  return FillBatch(identity_, taken_at ? *taken_at : opts_.clock->Now(), self, metrics);
}

base::Error GRPCClient::SendOnStream(const std::shared_ptr<Stream>& stream,
                                     const pb::MetricsBatch& batch, const base::Context* ctx) {
  std::optional<base::MonoTime> deadline = ctx ? ctx->Deadline() : std::nullopt;
  if (!stream->turn.Take(deadline, ctx ? SendTurn::Who::kLive : SendTurn::Who::kReplay)) {
    // The write ahead of us is stuck (the collector stopped reading): give up the stream.
    MarkWritten(stream, batch.batch_id(), false);
    MarkUnhealthy(stream);
    stream->io->TryCancel();
    return base::ErrDeadlineExceeded();
  }
  {
    base::MutexLock lock(stream->mu);
    if (stream->half_closed) {
      stream->turn.Give();
      lock.Unlock();
      MarkWritten(stream, batch.batch_id(), false);
      return ErrStreamClosed();
    }
  }

  auto guard = std::make_shared<WriteGuard>();
  uint64_t watch = 0;
  if (ctx) {
    std::weak_ptr<Stream> weak = stream;
    // Only a send out of time gives up the stream. A stop ends the context too: the write in
    // flight then finishes, or the stream's watch gives up on it once it is stuck past the stall
    // limit, and the stop half-closes after it, so that the collector can still answer for what
    // was written.
    watch = ctx->OnDone([guard, weak, done = *ctx] {
      if (!done.Err().Is(base::ErrDeadlineExceeded())) return;
      base::MutexLock lock(guard->mu);
      if (!guard->writing) return;
      if (auto s = weak.lock()) s->io->TryCancel();
    });
  }
  {
    base::MutexLock lock(stream->mu);
    stream->writing_since = opts_.clock->Monotonic();
  }
  bool ok = stream->io->Write(batch);
  {
    base::MutexLock lock(stream->mu);
    stream->writing_since.reset();
    if (!ok) stream->unhealthy = true;
  }
  MarkWritten(stream, batch.batch_id(), ok);
  if (ctx) {
    {
      base::MutexLock lock(guard->mu);
      guard->writing = false;
    }
    ctx->RemoveOnDone(watch);
  }
  stream->turn.Give();
  if (ok) return {};
  if (ctx && ctx->Done()) return ctx->Err();
  return ErrStreamClosed();
}

base::Error GRPCClient::Send(const base::Context& ctx, const agent::Metrics& metrics,
                             base::Duration interval) {
  last_interval_ns_.store(interval.count());
  pb::MetricsBatch batch = BuildBatch(metrics, interval);
  batch.set_batch_id(NextBatchID());
  // In the log first: from here on a crash or a broken stream loses nothing.
  std::shared_ptr<Stream> stream = KeepAndClaim(batch);
  if (!stream) {
    errors_.fetch_add(1);
    return base::Error::New("grpc: no active stream (batch buffered in WAL)");
  }
  SettleAged(stream);
  base::Error err = SendOnStream(stream, batch, &ctx);
  if (!err) {
    sends_.fetch_add(1);
    return {};
  }
  errors_.fetch_add(1);
  // A stream the connection task opened meanwhile is not the one that failed.
  DropStream(stream);
  StartConnectionTask();  // already running for the client's life: returns at once
  return base::Error::WithCause(
      fmt::format("grpc: send: {} (batch buffered in WAL)", err.Message()), err);
}

}  // namespace zelqora::transport
