#pragma once
// The delivery ledger: what each stream carries of the write-ahead log, and when a record is
// settled (known to have arrived, so that it may leave the log). This is the one place that
// decides settlement; ledger_test.cpp states the rule as a table of event sequences.
//
//   Ledger ledger({settle_window, write_stall_limit}, clock);
//   Ledger::StreamId s = ledger.Opened();
//   ledger.Announced(s);                       // the collector answered "zelqora-ack: 1"
//   ledger.Claimed(s, pos, batch_id);          // about to be written on s
//   ledger.Writing(s); ... ledger.Written(s, batch_id, ok);
//   for (auto& p : ledger.Acknowledged(s, "id1,id2")) wal->Settle(p);
//   for (auto& p : ledger.TimePassed(s)) wal->Settle(p);   // at ledger.NextDue(s)
//   for (auto& p : ledger.Ended(s, Ledger::End::kOursAnsweredOK)) wal->Settle(p);
//
// The rule:
// - With acknowledgements (announced by the collector): a record settles when an ACK names its
//   batch id, and at no other time. One written and not acknowledged within the settle window
//   means the collector is not storing: the stream is no longer trusted.
// - Without them: a written record settles once the stream stayed trusted for the settle window
//   after its write. An ACK settles nothing and does not change the stream's mode.
// - A stream is no longer trusted once a write failed, a write has been in flight for the stall
//   limit, or a write could not take its turn in time (WriteStuck). Nothing settles by time on
//   it after that.
// - A stream that ends after our own half-close, answered with OK, was read to the end: without
//   acknowledgements everything it carried settles. Any other end settles nothing more; what it
//   carried is remembered as carried (sent again later, it counts as resent).
// - A claim whose write failed or never happened is given up: the record waits for the next
//   stream. A record is claimed at most once per stream.
//
// A plain object: no thread, no lock (its owner serialises every call), time from the clock it
// is given. It writes its findings to the process log; the log itself is the caller's.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "wal/wal.h"

namespace zelqora::transport {

class Ledger {
 public:
  struct Options {
    base::Duration settle_window = std::chrono::minutes(2);
    base::Duration write_stall_limit = std::chrono::seconds(5);
  };
  using StreamId = uint64_t;
  enum class End {
    kOursAnsweredOK,  // our half-close, answered by the collector with OK
    kOther,           // ended by the collector, broken, or cancelled
  };
  struct Claim {
    bool known = false;    // false: the stream has ended (or never was)
    bool claimed = false;  // false: the record is claimed on this stream already
    bool resent = false;   // an earlier stream carried it
  };

  Ledger(Options opts, const base::Clock& clock) : opts_(opts), clock_(clock) {}

  // A new stream, in the plain protocol until Announced.
  StreamId Opened();
  // The collector answered the request for acknowledgements.
  void Announced(StreamId s);
  // The record at `pos`, batch `id`, is about to be written on `s`.
  Claim Claimed(StreamId s, const wal::Position& pos, const std::string& id);
  bool IsClaimed(StreamId s, uint64_t start) const;
  // A write begins on `s`; the stall limit counts from here.
  void Writing(StreamId s);
  // The write of batch `id` on `s` returned; a failed one gives its claim up and the stream's
  // trust with it.
  void Written(StreamId s, const std::string& id, bool ok);
  // The claim of batch `id` on `s` is given up before its write: the record waits for the next
  // stream.
  void Unwritten(StreamId s, const std::string& id);
  // A write could not take its turn in time: the one ahead of it is stuck.
  void WriteStuck(StreamId s);
  // An ACK naming `ids` (comma-separated) came on `s`. Returns what it settles.
  std::vector<wal::Position> Acknowledged(StreamId s, std::string_view ids);
  // Looks at the clock. Returns what aged into settlement on `s`.
  std::vector<wal::Position> TimePassed(StreamId s);
  // `s` ended. Returns what its end settles; `s` is forgotten.
  std::vector<wal::Position> Ended(StreamId s, End how);
  // The log's first record still wanted begins at `head`: what lies before it is gone.
  void HeadIs(uint64_t head);

  // Whether records may still settle by time on `s` (an unknown stream is not trusted).
  bool Trusted(StreamId s) const;
  // When TimePassed next has something to do on `s`: a write's stall limit while one is in
  // flight, and, while the stream is trusted, the oldest written record's settle window.
  std::optional<base::MonoTime> NextDue(StreamId s) const;
  // Records remembered as carried by ended streams.
  size_t Carried() const { return carried_.size(); }
  // ACKs ignored because their collector had not announced acknowledgements.
  int64_t UnannouncedAcks() const { return unannounced_acks_; }

 private:
  struct Entry {
    wal::Position pos;
    std::string id;
    std::optional<base::MonoTime> written;  // when its write returned; none while it has not
  };
  struct PerStream {
    // By the start of their position; their batch ids for the acknowledgements (two records of
    // an old log may share one).
    std::map<uint64_t, Entry> claimed;
    std::unordered_multimap<std::string, uint64_t> by_id;
    bool acks = false;
    bool trusted = true;
    bool unannounced_logged = false;
    std::optional<base::MonoTime> writing_since;
  };

  // Forgets the first claim of `id` on `st` whose write has not returned.
  static void GiveUp(PerStream& st, const std::string& id);
  PerStream* Find(StreamId s);
  const PerStream* Find(StreamId s) const;
  // Settles one claim: out of the stream and out of the carried set.
  void Settle(PerStream& st, std::map<uint64_t, Entry>::iterator it,
              std::vector<wal::Position>* done);

  const Options opts_;
  const base::Clock& clock_;
  StreamId next_ = 0;
  std::map<StreamId, PerStream> streams_;
  // The starts of records written on some ended stream and not settled since.
  std::set<uint64_t> carried_;
  int64_t unannounced_acks_ = 0;
};

}  // namespace zelqora::transport
