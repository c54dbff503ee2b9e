// The write-ahead log of the stream client: batches that could not be sent are appended in
// their Protocol Buffers encoding, and every new stream replays them, taking turns with the
// live sends.
#include "agent/record.h"
#include "base/log.h"
#include "transport/client.h"
#include "transport/pacer.h"

namespace zelqora::transport {

namespace {

// The figures of a batch without what the moment of building adds (time, identity, the
// agent's own figures): equal for the batch of a cycle and one rebuilt from the agent loop's
// record of the same cycle.
std::string FiguresOf(pb::MetricsBatch batch) {
  batch.clear_timestamp_ms();
  batch.clear_agent();
  batch.clear_agent_id();
  batch.clear_vm_id();
  batch.clear_org_id();
  batch.clear_region();
  return batch.SerializeAsString();
}

// When the cycle of `metrics` was taken: its earliest sample's time, if any has one.
std::optional<agent::SysTime> TakenAt(const agent::Metrics& metrics) {
  std::optional<agent::SysTime> at;
  for (const agent::Metric& m : metrics) {
    if (m.timestamp.IsZero()) continue;
    if (!at || m.timestamp.time < *at) at = m.timestamp.time;
  }
  return at;
}

}  // namespace

bool GRPCClient::WalAppend(const pb::MetricsBatch& batch) {
  if (!wal_) return false;
  std::string bytes;
  if (!batch.SerializeToString(&bytes)) {
    ZLOG("grpc: wal marshal failed: {}", base::Error::New("cannot encode MetricsBatch"));
    return false;
  }
  if (base::Error err = wal_->Append(bytes)) {
    ZLOG("grpc: wal append failed: {}", err);
    return false;
  }
  return true;
}

void GRPCClient::ReplayWAL() {
  if (!wal_) return;
  // One pass over the log at a time: a drain of the agent loop under way finishes first.
  wal_->BeginPass();
  ReplayPass();
  wal_->EndPass();
}

void GRPCClient::ReplayPass() {
  auto read = wal_->ReplaySnapshot();
  if (!read || read->records.empty()) return;
  auto snap = std::make_shared<const agent::WALSnapshot>(std::move(read.value()));
  const size_t total = snap->records.size();
  ZLOG("grpc: replaying {} WAL entries", total);

  // The records at the front of the snapshot that were written or passed over, and the stream
  // they were written on. They leave the log only once the collector cannot lose them any more
  // (SettleReplayed): a write that returned true may still be on its way.
  size_t done = 0;
  std::shared_ptr<Stream> on;
  // What the stream keeps until its records settle: their positions, not their bytes.
  std::shared_ptr<const agent::WALSnapshot> marks;
  auto note_done = [&] {
    if (!on) return;
    if (!marks)
      marks = std::make_shared<const agent::WALSnapshot>(agent::FirstRecords(*snap, total));
    base::MutexLock lock(on->mu);
    if (!on->replayed) on->replayed = marks;
    on->replayed_written = done;
  };
  // What this pass took care of leaves the log as soon as that is safe; the rest stays for
  // the next pass.
  auto settle = [&] {
    note_done();
    if (on) {
      SettleReplayed(on);
    } else if (done > 0) {
      // Nothing was written: the records passed over cannot be lost.
      if (base::Error err = wal_->Consume(agent::FirstRecords(*snap, done))) {
        ZLOG("grpc: wal truncate after replay: {}", err);
      }
    }
  };

  int64_t sent = 0;
  Pacer pace(opts_.replay_rate, opts_.replay_burst, *opts_.clock, *opts_.replay_sleeper);
  pb::MetricsBatch batch;
  // The record right before, when it was a batch: the current record may be its second copy.
  const std::string* previous_batch = nullptr;
  for (const std::string& record : snap->records) {
    batch.Clear();
    if (batch.ParseFromString(record)) {
      previous_batch = &record;
    } else {
      // The agent loop's own record of a cycle shares the log. It is resent, stamped with the
      // time of its samples, unless it repeats the batch before it: earlier versions kept
      // both forms of a failed cycle, and the batch has the cycle's own time.
      auto metrics = agent::DecodeRecord(record);
      bool repeat = false;
      if (metrics.ok() && previous_batch) {
        pb::MetricsBatch previous;
        repeat = previous.ParseFromString(*previous_batch) &&
                 FiguresOf(previous) == FiguresOf(BuildBatch(*metrics));
      }
      previous_batch = nullptr;
      if (!metrics.ok() || repeat) {
        ++done;
        continue;
      }
      batch = BuildBatch(*metrics, TakenAt(*metrics));
    }
    if (!pace.Wait(life_)) {  // the client is going away
      settle();
      return;
    }
    std::shared_ptr<Stream> stream = CurrentStream();
    if (!stream) {
      ZLOG("grpc: WAL replay aborted — stream lost ({}/{} sent)", sent, total);
      settle();
      return;
    }
    if (stream != on) {
      note_done();
      on = stream;
    }
    if (base::Error err = SendOnStream(stream, batch, nullptr)) {
      ZLOG("grpc: WAL replay send failed at {}/{}: {}", sent + 1, total, err);
      settle();
      return;
    }
    ++done;
    {
      base::MutexLock lock(stream->mu);
      stream->last_replayed_write = opts_.clock->Monotonic();
    }
    note_done();
    ++sent;
    sends_.fetch_add(1);
  }
  settle();
  ZLOG("grpc: WAL replay complete ({} entries)", sent);
}

void GRPCClient::SettleReplayed(const std::shared_ptr<Stream>& stream) {
  if (!wal_) return;
  std::shared_ptr<const agent::WALSnapshot> snap;
  size_t upto = 0;
  {
    base::MutexLock lock(stream->mu);
    if (!stream->replayed || stream->replayed_written <= stream->replayed_consumed) return;
    // Only our own half-close answered by the collector's OK proves it read every write. A
    // stream the collector ended or that broke may have dropped the last writes unread, and a
    // stop's cancel discards them: those records stay unless they had time to settle.
    const bool ended_whole =
        stream->end && stream->end->ok() && stream->half_closed && !stream->cancelled_by_stop;
    const bool settled =
        opts_.clock->Monotonic() - stream->last_replayed_write >= opts_.replay_settle;
    if (!ended_whole && !settled) return;
    snap = stream->replayed;
    upto = stream->replayed_written;
    stream->replayed_consumed = upto;
  }
  if (base::Error err = wal_->Consume(agent::FirstRecords(*snap, upto))) {
    ZLOG("grpc: wal truncate after replay: {}", err);
  }
}

int64_t GRPCClient::WalBytes() const { return wal_ ? wal_->SizeBytes() : 0; }

}  // namespace zelqora::transport
