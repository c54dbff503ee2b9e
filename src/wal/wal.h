#pragma once
// The write-ahead log: one file, "metrics.wal", of length-prefixed records (4-byte big-endian
// length, then the bytes; no header, no checksum). Records are appended at the end, read back
// all at once from the start and removed either all at once (Truncate) or exactly as far as one
// reader saw them (ReplaySnapshot + Consume).
//
//   auto w = wal::New(dir, cfg.WAL.MaxSizeMB);       // shared by the agent loop and the stream
//   (*w)->Append(bytes);
//   auto snap = (*w)->ReplaySnapshot();              // resend snap->records ...
//   (*w)->Consume(*snap);                            // ... then drop exactly those
//
// Size cap: when an append would push the file past max_size_mb * 2^20 bytes, everything stored
// so far is dropped first (a cap of 0 or less means none). A record longer than the cap is
// still written, alone.
//
// An interrupted write leaves a torn record at the end of the file. The log cuts it back when
// it opens the file and right after a failed write, so later records stay readable.
//
// Every operation holds the log's lock for its whole duration. The log writes nothing to the
// process log; errors go to the caller. All file access goes through a platform::FileSystem,
// the machine's own unless New is given another.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/wal.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/fs.h"

namespace zelqora::wal {

class WAL final : public agent::WAL {
 public:
  ~WAL() override;
  WAL(const WAL&) = delete;
  WAL& operator=(const WAL&) = delete;

  // Errors: "wal: write length prefix: ", "wal: write data: ", or the error of emptying the
  // file at the cap (the record is then not written).
  base::Error Append(const std::string& record) override;
  // Closes the append handle. A second Close reports the platform's error.
  base::Error Close() override;
  // All complete records, oldest first; a torn tail is ignored. A missing file has none.
  // Errors: "wal: open for replay: ", "wal: read length: ".
  base::Result<std::vector<std::string>> Replay() override;
  // The file's size in bytes, 0 when it cannot be read.
  int64_t SizeBytes() override;
  // Empties the file. Errors: "wal: truncate: ", "wal: seek after truncate: ".
  base::Error Truncate() override;

  base::Result<agent::WALSnapshot> ReplaySnapshot() override;
  // Removes the records of `seen` that are still in the log and nothing else. Positions are
  // logical (they keep counting across every removal), so a snapshot whose records another
  // reader or a truncation already removed removes nothing. Errors: "wal: consume: ..." (a
  // snapshot from another log) or the errors of rewriting the file.
  base::Error Consume(const agent::WALSnapshot& seen) override;

  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<WAL>> New(const std::string& dir, int64_t max_size_mb,
                                                platform::FileSystem& fs);
  WAL(platform::FileSystem& fs, std::string path, int64_t max_bytes,
      std::unique_ptr<platform::File> file, int64_t end);

  base::Result<agent::WALSnapshot> ReplayLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Error TruncateLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Error CutTailLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Error DropPrefixLocked(int64_t cut, int64_t size) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  platform::FileSystem& fs_;
  const std::string path_;
  const int64_t max_bytes_;
  const uint64_t id_;  // tells this log's snapshots from another's
  base::Mutex mu_;     // held by every operation for its whole duration
  // The append handle; null once closed.
  std::unique_ptr<platform::File> file_ ABSL_GUARDED_BY(mu_);
  // Offset in the file where the next record goes: the end of the last complete record.
  int64_t end_ ABSL_GUARDED_BY(mu_) = 0;
  // Set when a failed write left bytes after end_ that could not be cut back yet.
  bool torn_tail_ ABSL_GUARDED_BY(mu_) = false;
  // Logical position of file offset 0: the number of bytes removed from the front so far.
  uint64_t base_ ABSL_GUARDED_BY(mu_) = 0;
};

// Opens (creating as needed, folder with 0755, file with 0644) dir/metrics.wal and positions it
// after the last complete record. Errors: "wal: create dir %q: ", "wal: open %q: ", "wal: seek to
// end of %q: " (a torn tail that cannot be cut back is reported under the last one). `fs` must
// outlive the log.
base::Result<std::shared_ptr<WAL>> New(const std::string& dir, int64_t max_size_mb,
                                       platform::FileSystem& fs = platform::RealFileSystem());

}  // namespace zelqora::wal
