/*
 * Tracks, for each open stream, which log records were claimed for it and whether their writes
 * returned, and decides when a record may leave the log. A claim enters two indexes, one by start
 * position and one by batch id, and leaves both together when it is settled or given up.
 * Settlement comes from an ACK, from elapsed time or from the stream's end, and the settled
 * positions go back to the caller, which must remove them from the log. Starts written on an ended
 * stream but not settled move to a set shared by all streams, so that a later claim can report a
 * resend.
 */
#include "transport/ledger.h"

#include "base/context.h"
#include "base/log.h"

namespace zelqora::transport {

// Ids start at 1 and are not reused, so a late call for an ended stream finds nothing instead of
// touching a newer one.
Ledger::StreamId Ledger::Opened() {
  const StreamId s = ++next_;
  streams_[s];
  return s;
}

Ledger::PerStream* Ledger::Find(StreamId s) {
  auto it = streams_.find(s);
  return it == streams_.end() ? nullptr : &it->second;
}

const Ledger::PerStream* Ledger::Find(StreamId s) const {
  auto it = streams_.find(s);
  return it == streams_.end() ? nullptr : &it->second;
}

void Ledger::Announced(StreamId s) {
  if (PerStream* st = Find(s)) st->acks = true;
}

Ledger::Claim Ledger::Claimed(StreamId s, const wal::Position& pos, const std::string& id) {
  PerStream* st = Find(s);
  if (!st) return {};
  // The start is already claimed here: known is true, claimed stays false, and the first entry is
  // left as it was.
  if (!st->claimed.emplace(pos.start, Entry{pos, id, std::nullopt}).second) return {true};
  st->by_id.emplace(id, pos.start);
  // Claiming takes the start out of the carried set; Ended puts it back if the record was written
  // and did not settle.
  return Claim{true, true, carried_.erase(pos.start) != 0};
}

bool Ledger::IsClaimed(StreamId s, uint64_t start) const {
  const PerStream* st = Find(s);
  return st && st->claimed.count(start) != 0;
}

void Ledger::Writing(StreamId s) {
  if (PerStream* st = Find(s)) st->writing_since = clock_.Monotonic();
}

void Ledger::Written(StreamId s, const std::string& id, bool ok) {
  PerStream* st = Find(s);
  if (!st) return;
  st->writing_since.reset();
  if (!ok) {
    st->trusted = false;
    GiveUp(*st, id);
    return;
  }
  // Two records may share an id, so the first one without a write time gets it. The claim may also
  // be gone already, if an ACK came before the write returned; then nothing happens.
  auto [first, last] = st->by_id.equal_range(id);
  for (auto it = first; it != last; ++it) {
    auto entry = st->claimed.find(it->second);
    if (entry != st->claimed.end() && !entry->second.written) {
      entry->second.written = clock_.Monotonic();
      return;
    }
  }
}

void Ledger::Unwritten(StreamId s, const std::string& id) {
  if (PerStream* st = Find(s)) GiveUp(*st, id);
}

void Ledger::GiveUp(PerStream& st, const std::string& id) {
  auto [first, last] = st.by_id.equal_range(id);
  for (auto it = first; it != last; ++it) {
    auto entry = st.claimed.find(it->second);
    if (entry == st.claimed.end() || entry->second.written) continue;
    // Not on the wire: it stays in the log for the next stream.
    st.claimed.erase(entry);
    st.by_id.erase(it);
    return;
  }
}

void Ledger::WriteStuck(StreamId s) {
  if (PerStream* st = Find(s)) st->trusted = false;
}

// Erases `it`, so a caller that is iterating must take the next iterator first. The claim goes
// last because the steps before it still read its key and id.
void Ledger::Settle(PerStream& st, std::map<uint64_t, Entry>::iterator it,
                    std::vector<wal::Position>* done) {
  done->push_back(it->second.pos);
  auto [first, last] = st.by_id.equal_range(it->second.id);
  for (auto id = first; id != last; ++id) {
    if (id->second == it->first) {
      st.by_id.erase(id);
      break;
    }
  }
  carried_.erase(it->first);
  st.claimed.erase(it);
}

std::vector<wal::Position> Ledger::Acknowledged(StreamId s, std::string_view ids) {
  std::vector<wal::Position> done;
  PerStream* st = Find(s);
  if (!st) return done;
  if (!st->acks) {
    // The collector did not answer the request for acknowledgements: the stream keeps the
    // plain protocol, and an ACK on it proves nothing about what was stored.
    ++unannounced_acks_;
    if (!st->unannounced_logged) {
      st->unannounced_logged = true;
      ZLOG("grpc: ACK on a stream whose collector did not announce acknowledgements — ignored");
    }
    return done;
  }
  // For "a,b" the first pass takes "a" and leaves "b"; the second finds no comma, takes "b" and
  // ends the loop.
  while (!ids.empty()) {
    const size_t comma = ids.find(',');
    const std::string id(ids.substr(0, comma));
    ids = comma == std::string_view::npos ? std::string_view() : ids.substr(comma + 1);
    // Ids not ours, or settled already, name nothing here.
    std::vector<uint64_t> starts;
    auto [first, last] = st->by_id.equal_range(id);
    // Starts are copied first because Settle erases from by_id, which would invalidate the
    // iterator of a loop over it.
    for (auto it = first; it != last; ++it) starts.push_back(it->second);
    for (uint64_t start : starts) {
      auto entry = st->claimed.find(start);
      if (entry != st->claimed.end()) Settle(*st, entry, &done);
    }
  }
  return done;
}

std::vector<wal::Position> Ledger::TimePassed(StreamId s) {
  std::vector<wal::Position> done;
  PerStream* st = Find(s);
  if (!st || !st->trusted) return done;
  const base::MonoTime now = clock_.Monotonic();
  // Checked before any settling, so a stalled write stops older records from settling in the same
  // call.
  if (st->writing_since && now - *st->writing_since >= opts_.write_stall_limit) {
    ZLOG("grpc: a write has not returned for {} — the collector is not reading",
         opts_.write_stall_limit);
    st->trusted = false;
    return done;
  }
  for (auto it = st->claimed.begin(); it != st->claimed.end();) {
    const auto& written = it->second.written;
    // With a window of 120 s, a record written at 10 s is skipped at 129 s and due at 130 s.
    if (!written || now - *written < opts_.settle_window) {
      ++it;
      continue;
    }
    if (st->acks) {
      ZLOG("grpc: no acknowledgement within {} — the collector is not storing",
           opts_.settle_window);
      st->trusted = false;
      return done;
    }
    auto next = std::next(it);
    Settle(*st, it, &done);
    it = next;
  }
  return done;
}

std::vector<wal::Position> Ledger::Ended(StreamId s, End how) {
  std::vector<wal::Position> done;
  auto found = streams_.find(s);
  if (found == streams_.end()) return done;
  PerStream& st = found->second;
  // Only our own half-close answered with OK proves the collector read every write; with
  // acknowledgements only an ACK settles.
  const bool read_all = how == End::kOursAnsweredOK && !st.acks;
  for (const auto& [start, entry] : st.claimed) {
    if (!entry.written) continue;  // never on the wire
    if (read_all) {
      done.push_back(entry.pos);
      carried_.erase(start);
    } else {
      carried_.insert(start);
    }
  }
  streams_.erase(found);
  return done;
}

// With carried starts 10, 20 and 30, a head of 20 drops 10 and keeps 20 and 30.
void Ledger::HeadIs(uint64_t head) {
  // Records before the head are gone from the log (settled, or dropped at the cap): they are
  // never sent again.
  carried_.erase(carried_.begin(), carried_.lower_bound(head));
}

bool Ledger::Trusted(StreamId s) const {
  const PerStream* st = Find(s);
  return st && st->trusted;
}

std::optional<base::MonoTime> Ledger::NextDue(StreamId s) const {
  const PerStream* st = Find(s);
  if (!st || !st->trusted) return std::nullopt;
  std::optional<base::MonoTime> due;
  // The earliest deadline wins: with limits of 5 s and 120 s, a write begun at 100 s is due at 105
  // s, ahead of a record written at 0 s. The sum saturates so that a huge limit cannot wrap into
  // the past.
  if (st->writing_since) due = base::AddSaturated(*st->writing_since, opts_.write_stall_limit);
  for (const auto& [start, entry] : st->claimed) {
    if (!entry.written) continue;
    const base::MonoTime at = base::AddSaturated(*entry.written, opts_.settle_window);
    if (!due || at < *due) due = at;
  }
  return due;
}

}  // namespace zelqora::transport
