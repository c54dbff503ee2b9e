// Live sends of the stream client: the batch is built, kept in the write-ahead log, and written
// on the current stream in that stream's turn, bounded by the send's deadline; the ledger hears
// how each write went (ledger.h says when a batch leaves the log).
#include "base/log.h"
#include "transport/batch.h"
#include "transport/client.h"

namespace zelqora::transport {

namespace {

const base::Error& ErrStreamClosed() {
  static const base::Error kE = base::Error::New("stream closed");
  return kE;
}

}  // namespace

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

base::timer_thread::Handle GRPCClient::PokeAt(const StreamPtr& stream, base::MonoTime at) const {
  // The ledger's time is the client's clock; the timer thread waits on the machine's.
  const base::MonoTime when =
      base::AddSaturated(std::chrono::steady_clock::now(), at - opts_.clock->Monotonic());
  return base::timer_thread::RunAt(when, [w = std::weak_ptr<CollectorStream>(stream)] {
    if (auto s = w.lock()) s->Poke();
  });
}

void GRPCClient::WatchWriteBegins(const StreamPtr& stream) {
  const base::MonoTime stall_at =
      base::AddSaturated(opts_.clock->Monotonic(), opts_.write_stall_limit);
  if (stall_at < watch_until_) stall_poke_ = PokeAt(stream, stall_at);
}

void GRPCClient::WatchWriteEnded(const StreamPtr& stream, bool written) {
  if (stall_poke_) base::timer_thread::Cancel(*stall_poke_);
  stall_poke_.reset();
  // Records written later settle later: a poke armed for an earlier one comes first.
  if (!written || window_poke_) return;
  const base::MonoTime window_at =
      base::AddSaturated(opts_.clock->Monotonic(), opts_.settle_window);
  if (window_at < watch_until_) window_poke_ = PokeAt(stream, window_at);
}

void GRPCClient::WatchSleepsUntil(std::optional<base::MonoTime> due) {
  watch_until_ = due.value_or(base::MonoTime::max());
  for (auto* poke : {&stall_poke_, &window_poke_}) {
    if (*poke) base::timer_thread::Cancel(**poke);
    poke->reset();
  }
}

base::Error GRPCClient::WriteOn(const StreamPtr& stream, const pb::MetricsBatch& batch,
                                std::optional<base::MonoTime> deadline, CollectorStream::Who who) {
  const Ledger::StreamId id = stream->id();
  const CollectorStream::Wrote wrote = stream->Write(batch, deadline, who, [&] {
    base::MutexLock lock(ledger_mu_);
    ledger_.Writing(id);
    WatchWriteBegins(stream);
  });
  base::Error err;
  bool trusted = true;
  {
    base::MutexLock lock(ledger_mu_);
    switch (wrote) {
      case CollectorStream::Wrote::kWritten:
        ledger_.Written(id, batch.batch_id(), true);
        break;
      case CollectorStream::Wrote::kFailed:
        ledger_.Written(id, batch.batch_id(), false);
        err = deadline && std::chrono::steady_clock::now() >= *deadline
                  ? base::ErrDeadlineExceeded()
                  : ErrStreamClosed();
        break;
      case CollectorStream::Wrote::kNoTurn:
        // The write ahead of us is stuck (the collector stopped reading): give up the stream.
        ledger_.Unwritten(id, batch.batch_id());
        ledger_.WriteStuck(id);
        err = base::ErrDeadlineExceeded();
        break;
      case CollectorStream::Wrote::kHalfClosed:
        ledger_.Unwritten(id, batch.batch_id());
        err = ErrStreamClosed();
        break;
    }
    trusted = ledger_.Trusted(id);
    WatchWriteEnded(stream, wrote == CollectorStream::Wrote::kWritten && trusted);
  }
  if (wrote == CollectorStream::Wrote::kNoTurn) stream->Cancel(false);
  // A stream no longer trusted is replaced by the connection task now, not at its next due time.
  if (!trusted) stream->Poke();
  return err;
}

base::Error GRPCClient::Send(const base::Context& ctx, const agent::Metrics& metrics,
                             base::Duration interval) {
  last_interval_ns_.store(interval.count());
  pb::MetricsBatch batch = BuildBatch(metrics, interval);
  batch.set_batch_id(NextBatchID());
  // In the log first: from here on a crash or a broken stream loses nothing.
  auto [stream, mine] = KeepAndClaim(batch);
  if (!stream) {
    errors_.fetch_add(1);
    return base::Error::New("grpc: no active stream (batch buffered in WAL)");
  }
  // The replay pass that began right after the append writes it.
  if (!mine) return {};
  base::Error err = WriteOn(stream, batch, ctx.Deadline(), CollectorStream::Who::kLive);
  if (!err) {
    sends_.fetch_add(1);
    return {};
  }
  errors_.fetch_add(1);
  // A stream the connection task opened meanwhile is not the one that failed.
  DropStream(stream);
  return base::Error::WithCause(
      fmt::format("grpc: send: {} (batch buffered in WAL)", err.Message()), err);
}

}  // namespace zelqora::transport
