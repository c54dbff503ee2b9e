// Delivery of the stream client: every batch goes into the write-ahead log before it is written
// on a stream, and leaves the log once it is settled (client.h says when). A new stream first
// sends again what the log holds, paced, taking turns with the live sends.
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

std::shared_ptr<GRPCClient::Stream> GRPCClient::KeepAndClaim(const pb::MetricsBatch& batch) {
  base::MutexLock claim(claim_mu_);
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
    if (const int64_t dropped = wal_->Dropped(); dropped > dropped_seen_) {
      ZLOG("grpc: WAL full: dropped the {} oldest batches", dropped - dropped_seen_);
      dropped_seen_ = dropped;
      ForgetCarriedBeforeHead();
    }
  }
  std::shared_ptr<Stream> stream = CurrentStream();
  if (stream && pos) {
    base::MutexLock lock(stream->mu);
    ClaimLocked(*stream, *pos, batch.batch_id());
  }
  return stream;
}

void GRPCClient::ClaimLocked(Stream& stream, const wal::Position& pos, const std::string& id) {
  stream.sent[pos.start] = Stream::Sent{pos, id, std::nullopt};
  stream.by_id.emplace(id, pos.start);
}

void GRPCClient::MarkWritten(const std::shared_ptr<Stream>& stream, const std::string& id,
                             bool ok) {
  base::MutexLock lock(stream->mu);
  auto [first, last] = stream->by_id.equal_range(id);
  for (auto it = first; it != last;) {
    auto sent = stream->sent.find(it->second);
    if (sent == stream->sent.end() || sent->second.written) {
      ++it;
      continue;
    }
    if (ok) {
      sent->second.written = opts_.clock->Monotonic();
      return;
    }
    // Not on the wire: it stays in the log for the next stream.
    stream->sent.erase(sent);
    it = stream->by_id.erase(it);
    return;
  }
}

void GRPCClient::ReplayWAL(const std::shared_ptr<Stream>& stream) {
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
        base::MutexLock lock(stream->mu);
        if (stream->sent.count(rec.pos.start) != 0) continue;
      }
      if (!pace.Wait(life_)) {  // the client is going away
        ZLOG("grpc: WAL replay aborted — stream lost ({}/{} sent)", sent, total);
        return;
      }
      SettleAged(stream);
      bool usable;
      {
        base::MutexLock lock(stream->mu);
        usable = !stream->unhealthy && !stream->half_closed;
      }
      if (!usable || CurrentStream() != stream) {
        ZLOG("grpc: WAL replay aborted — stream lost ({}/{} sent)", sent, total);
        return;
      }
      {
        base::MutexLock claim(claim_mu_);
        base::MutexLock lock(stream->mu);
        if (stream->sent.count(rec.pos.start) != 0) continue;  // a live send has it
        ClaimLocked(*stream, rec.pos, batch.batch_id());
      }
      {
        base::MutexLock lock(carried_mu_);
        if (carried_.erase(rec.pos.start) != 0) resent_.fetch_add(1);
      }
      if (base::Error err = SendOnStream(stream, batch, nullptr)) {
        ZLOG("grpc: WAL replay send failed at {}/{}: {}", sent + 1, total, err);
        return;
      }
      ++sent;
      sends_.fetch_add(1);
    }
  }
  ZLOG("grpc: WAL replay complete ({} entries)", sent);
}

void GRPCClient::SettleAcked(const std::shared_ptr<Stream>& stream, const std::string& ids) {
  std::vector<wal::Position> done;
  {
    base::MutexLock lock(stream->mu);
    if (!stream->acks) {
      // The collector did not answer the request for acknowledgements: the stream keeps the
      // plain protocol, and an ACK on it proves nothing about what was stored.
      unannounced_acks_.fetch_add(1);
      if (stream->unannounced_acks++ == 0) {
        ZLOG(
            "grpc: ACK on a stream whose collector did not announce acknowledgements — "
            "ignored");
      }
      return;
    }
    std::string_view rest = ids;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string id(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Ids not ours, or settled already, name nothing here.
      auto [first, last] = stream->by_id.equal_range(id);
      for (auto it = first; it != last; ++it) {
        auto sent = stream->sent.find(it->second);
        if (sent == stream->sent.end()) continue;
        done.push_back(sent->second.pos);
        stream->sent.erase(sent);
      }
      stream->by_id.erase(first, last);
    }
  }
  SettleInLog(done);
}

void GRPCClient::SettleAged(const std::shared_ptr<Stream>& stream) {
  const base::MonoTime now = opts_.clock->Monotonic();
  std::vector<wal::Position> done;
  {
    base::MutexLock lock(stream->mu);
    if (stream->writing_since && now - *stream->writing_since >= opts_.write_stall_limit &&
        !stream->unhealthy) {
      ZLOG("grpc: a write has not returned for {} — the collector is not reading",
           opts_.write_stall_limit);
      stream->unhealthy = true;
    }
    if (stream->unhealthy) return;
    for (auto it = stream->sent.begin(); it != stream->sent.end();) {
      const auto& written = it->second.written;
      if (!written || now - *written < opts_.settle_window) {
        ++it;
        continue;
      }
      if (stream->acks) {
        ZLOG("grpc: no acknowledgement within {} — the collector is not storing",
             opts_.settle_window);
        stream->unhealthy = true;
        return;
      }
      done.push_back(it->second.pos);
      auto [first, last] = stream->by_id.equal_range(it->second.id);
      for (auto id = first; id != last; ++id) {
        if (id->second == it->first) {
          stream->by_id.erase(id);
          break;
        }
      }
      it = stream->sent.erase(it);
    }
  }
  SettleInLog(done);
}

void GRPCClient::SettleAtEnd(const std::shared_ptr<Stream>& stream) {
  // A stop and the connection task may both get here: the second returns once the first has
  // taken everything out of the log.
  base::MutexLock settling(stream->settling);
  std::vector<wal::Position> done;
  std::vector<uint64_t> carried;
  {
    base::MutexLock lock(stream->mu);
    // Only our own half-close answered with OK proves the collector read every write. A stream
    // the collector ended or that broke may have dropped the last writes unread, and a stop's
    // cancel discards them.
    const bool read_all =
        stream->end && stream->end->ok() && stream->half_closed && !stream->cancelled_by_stop;
    for (const auto& [start, sent] : stream->sent) {
      if (!sent.written) continue;  // never on the wire
      if (read_all && !stream->acks) {
        done.push_back(sent.pos);
      } else {
        carried.push_back(start);
      }
    }
    stream->sent.clear();
    stream->by_id.clear();
  }
  SettleInLog(done);
  {
    base::MutexLock lock(carried_mu_);
    carried_.insert(carried.begin(), carried.end());
  }
  ForgetCarriedBeforeHead();
}

void GRPCClient::ForgetCarriedBeforeHead() {
  if (!wal_) return;
  // Records before the head are gone from the log (settled, or dropped at the cap): they are
  // never sent again, so what the set says of them no longer matters.
  const uint64_t head = wal_->Head();
  base::MutexLock lock(carried_mu_);
  carried_.erase(carried_.begin(), carried_.lower_bound(head));
}

void GRPCClient::SettleInLog(const std::vector<wal::Position>& done) {
  if (!wal_ || done.empty()) return;
  for (const wal::Position& pos : done) {
    if (base::Error err = wal_->Settle(pos)) ZLOG("grpc: wal settle: {}", err);
  }
  base::MutexLock lock(carried_mu_);
  for (const wal::Position& pos : done) carried_.erase(pos.start);
}

void GRPCClient::MarkUnhealthy(const std::shared_ptr<Stream>& stream) {
  base::MutexLock lock(stream->mu);
  stream->unhealthy = true;
}

int64_t GRPCClient::WALBytes() const { return wal_ ? wal_->PendingBytes() : 0; }

}  // namespace zelqora::transport
