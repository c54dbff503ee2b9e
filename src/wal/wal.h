#pragma once
// The write-ahead log: one file, "metrics.wal", of length-prefixed records (4-byte big-endian
// length, then the bytes; no header, no checksum), and beside it "metrics.wal.head", which says
// where the first record still wanted begins. Every batch passes through it: it is appended
// before it goes out and leaves once it is known to have arrived (settled).
//
//   auto w = wal::New(dir, cfg.wal.max_size_mb);     // owned by the stream client
//   auto at = (*w)->Append(bytes);                    // before the write on the stream
//   (*w)->Settle(*at);                                // once the collector has it
//   auto recs = (*w)->ReadFrom((*w)->Head());         // what a new stream sends again
//
// Records settle in any order. The file is emptied when every record in it is settled (the
// common case: one record appended and settled per cycle); otherwise the head advances over the
// settled records at the front, and once that dead front is larger than what follows it and at
// least 1 MiB, the live records are copied to a new file that takes the log's place. Positions
// are logical: they keep counting across every removal from the front, so a position names one
// record for the log's whole life.
//
// Size cap: when an append would push the file past max_size_mb * 2^20 bytes, the oldest records
// are dropped (settled or not) until the log is at three quarters of the cap with the new record
// (a cap of 0 or less means none). A record longer than the cap is still written, alone. When
// the file cannot be shortened (the copy or the replacement fails), nothing is dropped and the
// record goes in past the cap; a new try waits until the excess has doubled. At a quarter past
// the cap (the hard limit) the file is emptied instead and the new record is all it holds.
//
// A crash at any moment loses no record that was appended and not settled: the head file is
// written after the records it skips are settled, and put back to the start (and flushed)
// before the file is emptied or replaced, so an old head never meets new records. A head that
// cannot be written goes (a short or missing head file means every record is sent again); a
// head that does not fall on a record boundary of the file is ignored the same way. An
// interrupted write leaves a torn record at the end of the file, which the log cuts back when
// it opens the file and right after the failed write; a zero length ends the file's valid part
// the same way (empty records are refused), which is what a tail of zero bytes reads as after a
// power cut.
//
// Every operation holds the log's lock for its whole duration. The log writes nothing to the
// process log; errors go to the caller. All file access goes through a platform::FileSystem,
// the machine's own unless New is given another.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/fs.h"

namespace zelqora::wal {

// Where one record sits, in logical bytes: from its length prefix to just after its data.
struct Position {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const Position&) const = default;
};

struct Record {
  Position pos;
  std::string data;
};

class WAL final {
 public:
  ~WAL();
  WAL(const WAL&) = delete;
  WAL& operator=(const WAL&) = delete;

  // Errors: "wal: write length prefix: " (also for an empty record), "wal: write data: ", or
  // those of making room at the cap (only at the hard limit, when the file cannot even be
  // emptied). After an error the record is not in the log.
  base::Result<Position> Append(std::string_view data);
  // The records not settled that start at or after `from`, oldest first, stopping once
  // `max_bytes` of data are read (one record at least, when there is one). A `from` before the
  // head reads from the head. Errors: "wal: read: ".
  base::Result<std::vector<Record>> ReadFrom(uint64_t from, size_t max_bytes = size_t{1} << 20);
  // The data of every record not settled, oldest first.
  base::Result<std::vector<std::string>> Replay();
  // Marks one record as delivered. A position before the head (settled already, or dropped at
  // the cap) is ignored. Errors come from emptying the file or writing the head; the record
  // counts as settled all the same, and the files catch up on the next settle.
  base::Error Settle(const Position& pos);

  // The logical start of the first record not settled; End() when there is none.
  uint64_t Head();
  uint64_t End();
  // Bytes of the records from the head to the end (those settled out of order among them
  // included).
  int64_t PendingBytes();
  // The file's size in bytes, 0 when it cannot be read.
  int64_t SizeBytes();
  // The number of records not settled.
  int64_t PendingRecords();
  // Records dropped at the cap since the log was opened.
  int64_t Dropped();
  // Closes the files. A second Close reports the platform's error for a closed file.
  base::Error Close();

  const std::string& path() const { return path_; }

 private:
  friend base::Result<std::shared_ptr<WAL>> New(const std::string& dir, int64_t max_size_mb,
                                                platform::FileSystem& fs);
  WAL(platform::FileSystem& fs, std::string path, int64_t max_bytes,
      std::unique_ptr<platform::File> file, std::unique_ptr<platform::File> head_file, int64_t head,
      int64_t end, int64_t records);

  // Offsets in the file of a logical position.
  int64_t Off(uint64_t logical) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return static_cast<int64_t>(logical - base_);
  }
  base::Error CutTailLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Makes room for a record of `need` bytes (prefix included) under the cap; when the file
  // cannot be shortened, lets it go past the cap up to the hard limit.
  base::Error MakeRoomLocked(int64_t need) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Moves the head over the settled records at the front and tidies the file: emptied when
  // nothing is left, compacted when the dead front is large.
  base::Error AdvanceLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  base::Error EmptyLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Copies the records from file offset `from` on to a new file that takes the log's place.
  base::Error CompactLocked(int64_t from) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Writes the head file; when that fails, shortens it, or else removes it (either means "from
  // the start"). Sets stored_head_ to what the file then says.
  base::Error WriteHeadLocked(int64_t off) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Makes the head file say "from the start" before the file's offsets are used again (emptied,
  // or replaced by a compacted copy): an older head could fall on a record boundary of what is
  // written next and skip it at the next start. Fails only when the head file could be neither
  // written, shortened nor removed.
  base::Error ResetHeadLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The length of the record at file offset `off`.
  base::Result<uint32_t> LengthAtLocked(int64_t off) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  platform::FileSystem& fs_;
  const std::string path_;
  const std::string head_path_;
  const int64_t max_bytes_;
  // The size the file may reach when it cannot be shortened at the cap: the cap and a quarter.
  const int64_t hard_limit_;
  base::Mutex mu_;
  // The log's handle; null once closed (or after a compaction that could not reopen the file).
  std::unique_ptr<platform::File> file_ ABSL_GUARDED_BY(mu_);
  // The head file's handle; null when it could not be opened (the head is then not kept).
  std::unique_ptr<platform::File> head_file_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // Logical position of file offset 0.
  uint64_t base_ ABSL_GUARDED_BY(mu_) = 0;
  // File offsets: the first record not settled, and the end of the last complete record.
  int64_t head_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t end_ ABSL_GUARDED_BY(mu_) = 0;
  // The head the next start would read from the head file (0 when it is short or missing);
  // -1 when that is not known, after a head that could be neither written nor removed.
  int64_t stored_head_ ABSL_GUARDED_BY(mu_) = 0;
  // Records after the head that are settled already: logical start -> logical end.
  std::map<uint64_t, uint64_t> settled_ ABSL_GUARDED_BY(mu_);
  // Set when a failed write left bytes after end_ that could not be cut back yet.
  bool torn_tail_ ABSL_GUARDED_BY(mu_) = false;
  // A compaction that failed is not tried again before the dead front has doubled.
  int64_t compact_at_ ABSL_GUARDED_BY(mu_);
  // After a failed attempt to make room at the cap, the next waits until a record would take
  // the file to here; 0 when none failed.
  int64_t cap_retry_at_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
  int64_t pending_records_ ABSL_GUARDED_BY(mu_) = 0;
};

// Opens (creating as needed, folder with 0755, files with 0644) dir/metrics.wal and its head
// file, and positions the log after the last complete record. Errors: "wal: create dir %q: ",
// "wal: open %q: ", "wal: seek to end of %q: " (a torn tail that cannot be cut back is reported
// under the last one). A head file that cannot be opened is not an error. `fs` must outlive the
// log.
base::Result<std::shared_ptr<WAL>> New(const std::string& dir, int64_t max_size_mb,
                                       platform::FileSystem& fs = platform::RealFileSystem());

}  // namespace zelqora::wal
