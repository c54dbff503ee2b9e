#pragma once
// The write-ahead log as the agent loop and the stream client see it. Every operation is
// atomic with respect to the others; a reader that replays, resends and then empties the log
// must not lose records that another task appended after its replay, so it removes exactly
// what it read with Consume.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace zelqora::agent {

// What one Replay saw: the records, oldest first, and a mark that tells Consume how far they
// reach.
struct WALSnapshot {
  std::vector<std::string> records;
  // Opaque position marker of the replay; only the log that produced it interprets it.
  uint64_t generation = 0;
  uint64_t end_offset = 0;
  // Where each record ends, in the same opaque positions as end_offset; lets a reader that
  // resent only the first records remove just those (FirstRecords).
  std::vector<uint64_t> record_ends;
};

// The part of `seen` that covers its first `n` records, for Consume, which goes by positions
// only: the records' bytes are not copied, the result holds as many empty records in their
// place. Without record_ends (a log that does not report them) only the whole snapshot can be
// consumed; a part of it gives an empty snapshot, which Consume ignores.
inline WALSnapshot FirstRecords(const WALSnapshot& seen, size_t n) {
  n = std::min(n, seen.records.size());
  WALSnapshot out;
  out.generation = seen.generation;
  if (n == 0) return out;
  if (n == seen.records.size()) {
    out.end_offset = seen.end_offset;
  } else if (seen.record_ends.size() == seen.records.size()) {
    out.end_offset = seen.record_ends[n - 1];
  } else {
    return out;
  }
  out.records.resize(n);
  out.record_ends.assign(
      seen.record_ends.begin(),
      seen.record_ends.begin() + static_cast<ptrdiff_t>(std::min(n, seen.record_ends.size())));
  return out;
}

class WAL {
 public:
  virtual ~WAL() = default;
  virtual base::Error Append(const std::string& record) = 0;
  virtual base::Error Close() = 0;
  // All records from the start, oldest first.
  virtual base::Result<std::vector<std::string>> Replay() = 0;
  virtual int64_t SizeBytes() = 0;
  // Removes all records.
  virtual base::Error Truncate() = 0;

  // Replay plus the mark Consume needs.
  virtual base::Result<WALSnapshot> ReplaySnapshot() = 0;
  // Removes exactly the records of `seen` that are still in the log: records appended after
  // that replay stay, and records another reader already removed are not removed twice.
  virtual base::Error Consume(const WALSnapshot& seen) = 0;

  // One pass over the log at a time. The agent loop's drain and the stream client's replay both
  // read the log, resend and consume; two passes at once would send the same buffered cycle
  // twice. The replay waits for its turn (BeginPass); the drain skips a cycle when a replay is
  // under way (TryBeginPass). Every pass that began ends with EndPass.
  void BeginPass() {
    base::MutexLock lock(pass_mu_);
    pass_free_.Wait(lock, [this] {
      pass_mu_.AssertHeld();
      return !in_pass_;
    });
    in_pass_ = true;
  }
  bool TryBeginPass() {
    base::MutexLock lock(pass_mu_);
    if (in_pass_) return false;
    in_pass_ = true;
    return true;
  }
  void EndPass() {
    {
      base::MutexLock lock(pass_mu_);
      in_pass_ = false;
    }
    pass_free_.NotifyAll();
  }

 private:
  base::Mutex pass_mu_;
  base::CondVar pass_free_;
  bool in_pass_ ABSL_GUARDED_BY(pass_mu_) = false;
};

}  // namespace zelqora::agent
