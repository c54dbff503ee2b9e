// Delivery of the stream client: every batch goes into the write-ahead log before it is written
// on a stream, and leaves the log once the ledger settles it (ledger.h says when). A new stream
// first sends again what the log holds, paced, taking turns with the live sends.
#include <random>
#include <string_view>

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
  batch.clear_batch_id();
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

// A stable name for a record that earlier versions wrote without a batch id (64-bit FNV-1a of
// its bytes): sent again after a restart, it keeps the same id.
std::string IDOfRecord(std::string_view kind, std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("{}-{:016x}", kind, h);
}

// Records sent again are read this much at a time.
constexpr size_t kReplayChunk = 256 * 1024;

}  // namespace

namespace internal {
std::string RunPrefix() {
  std::random_device rd;
  const uint64_t v = (uint64_t{rd()} << 32) ^ rd();
  return fmt::format("{:016x}", v);
}
}  // namespace internal

std::string GRPCClient::NextBatchID() {
  return fmt::format("{}-{}", id_prefix_, next_id_.fetch_add(1) + 1);
}

std::pair<GRPCClient::StreamPtr, bool> GRPCClient::KeepAndClaim(const pb::MetricsBatch& batch) {
  std::optional<wal::Position> pos;
  if (wal_) {
    std::string bytes;
    if (!batch.SerializeToString(&bytes)) {
      ZLOG("grpc: wal marshal failed: {}", base::Error::New("cannot encode MetricsBatch"));
    } else if (auto at = wal_->Append(bytes); !at.ok()) {
      ZLOG("grpc: wal append failed: {}", at.error());
    } else {
      pos = *at;
    }
    const int64_t dropped = wal_->Dropped();
    if (const int64_t seen = dropped_seen_.exchange(dropped); dropped > seen) {
      ZLOG("grpc: WAL full: dropped the {} oldest batches", dropped - seen);
      TellHead();
    }
  }
  StreamPtr stream = CurrentStream();
  // Not in the log: written all the same, with nothing to settle.
  if (!stream || !pos) return {stream, stream != nullptr};
  Ledger::Claim claim;
  {
    base::MutexLock lock(ledger_mu_);
    claim = ledger_.Claimed(stream->id(), *pos, batch.batch_id());
  }
  // The stream ended meanwhile; or a replay that began right after the append has the record.
  if (!claim.known) return {nullptr, false};
  return {stream, claim.claimed};
}

void GRPCClient::ReplayWAL(const StreamPtr& stream) {
  if (!wal_) return;
  // Records appended from here on were claimed by live sends on this stream, or wait for the
  // next stream.
  uint64_t from = wal_->Head();
  const uint64_t until = wal_->End();
  const int64_t total = wal_->PendingRecords();
  if (total == 0 || from >= until) return;
  ZLOG("grpc: replaying {} WAL entries", total);

  int64_t sent = 0;
  Pacer pace(opts_.replay_rate, opts_.replay_burst, *opts_.clock, *opts_.replay_sleeper);
  // The record right before, when it was a batch: the current record may be its second copy.
  std::optional<std::string> previous_batch;
  for (bool more = true; more;) {
    auto chunk = wal_->ReadFrom(from, kReplayChunk);
    if (!chunk.ok()) {
      ZLOG("grpc: WAL replay read failed: {}", chunk.error());
      return;
    }
    more = !chunk->empty();
    for (wal::Record& rec : *chunk) {
      if (rec.pos.start >= until) {
        more = false;
        break;
      }
      from = rec.pos.end;
      pb::MetricsBatch batch;
      if (batch.ParseFromString(rec.data)) {
        if (batch.batch_id().empty()) batch.set_batch_id(IDOfRecord("p", rec.data));
        previous_batch = std::move(rec.data);
      } else {
        // The agent loop's own record of a cycle, written by earlier versions. It is sent,
        // stamped with the time of its samples, unless it repeats the batch before it: those
        // versions kept both forms of a failed cycle, and the batch has the cycle's own time.
        auto metrics = agent::DecodeRecord(rec.data);
        const base::Duration interval(last_interval_ns_.load());
        bool repeat = false;
        if (metrics.ok() && previous_batch) {
          pb::MetricsBatch previous;
          repeat = previous.ParseFromString(*previous_batch) &&
                   FiguresOf(previous) == FiguresOf(BuildBatch(*metrics, interval));
        }
        previous_batch.reset();
        if (!metrics.ok() || repeat) {
          // Nothing to send: it leaves the log.
          SettleInLog({rec.pos});
          continue;
        }
        batch = BuildBatch(*metrics, interval, TakenAt(*metrics));
        batch.set_batch_id(IDOfRecord("j", rec.data));
      }
      {
        // Written already on this stream by a live send: nothing to pace.
        base::MutexLock lock(ledger_mu_);
        if (ledger_.IsClaimed(stream->id(), rec.pos.start)) continue;
      }
      if (!pace.Wait(life_)) {  // the client is going away
        ZLOG("grpc: WAL replay aborted — stream lost ({}/{} sent)", sent, total);
        return;
      }
      // The connection task looks at the clock here while it replays, and in WatchStream after.
      const bool current = !stream->half_closed() && CurrentStream() == stream;
      std::vector<wal::Position> aged;
      Ledger::Claim claim;
      {
        base::MutexLock lock(ledger_mu_);
        aged = ledger_.TimePassed(stream->id());
        if (current && ledger_.Trusted(stream->id())) {
          claim = ledger_.Claimed(stream->id(), rec.pos, batch.batch_id());
        }
      }
      SettleInLog(aged);
      if (!claim.known) {
        ZLOG("grpc: WAL replay aborted — stream lost ({}/{} sent)", sent, total);
        return;
      }
      if (!claim.claimed) continue;  // a live send has it
      if (claim.resent) resent_.fetch_add(1);
      if (base::Error err = WriteOn(stream, batch, std::nullopt, CollectorStream::Who::kReplay)) {
        ZLOG("grpc: WAL replay send failed at {}/{}: {}", sent + 1, total, err);
        return;
      }
      ++sent;
      sends_.fetch_add(1);
    }
  }
  ZLOG("grpc: WAL replay complete ({} entries)", sent);
}

void GRPCClient::SettleAtEnd(const StreamPtr& stream) {
  std::vector<wal::Position> done;
  {
    base::MutexLock lock(ledger_mu_);
    done = ledger_.Ended(stream->id(), stream->HowEnded());
  }
  SettleInLog(done);
  TellHead();
}

void GRPCClient::TellHead() {
  if (!wal_) return;
  const uint64_t head = wal_->Head();
  base::MutexLock lock(ledger_mu_);
  ledger_.HeadIs(head);
}

void GRPCClient::SettleInLog(const std::vector<wal::Position>& done) {
  if (!wal_) return;
  for (const wal::Position& pos : done) {
    if (base::Error err = wal_->Settle(pos)) ZLOG("grpc: wal settle: {}", err);
  }
}

int64_t GRPCClient::WALBytes() const { return wal_ ? wal_->PendingBytes() : 0; }

}  // namespace zelqora::transport
