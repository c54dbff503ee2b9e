#include "wal/wal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/quote.h"
#include "platform/paths.h"

namespace zelqora::wal {
namespace {

constexpr size_t kHeaderSize = 4;
constexpr int64_t kHeaderBytes = static_cast<int64_t>(kHeaderSize);
// The dead front of the file is cut off (by copying the rest) once it reaches this size and is
// larger than what follows it.
constexpr int64_t kCompactAt = int64_t{1} << 20;
// Copies during a compaction go through a buffer of this size.
constexpr size_t kCopyChunk = size_t{1} << 20;

uint32_t DecodeLength(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

void EncodeLength(uint32_t n, char* p) {
  p[0] = static_cast<char>(n >> 24);
  p[1] = static_cast<char>(n >> 16);
  p[2] = static_cast<char>(n >> 8);
  p[3] = static_cast<char>(n);
}

// The error the log gives once it is closed; the descriptor itself is never touched again,
// because the number may already belong to another file.
base::Error ClosedError() { return base::Error::FromErrno(EBADF); }

// Offset just after the last complete record of the open file (a torn record or a zero length
// ends them), read through the append handle without moving it. Reads headers only, a block at
// a time.
// On the way it notes whether `boundary` is where a record starts (or the end), and counts the
// records from there on.
base::Result<int64_t> ScanCompleteEnd(platform::File& f, int64_t size, int64_t boundary,
                                      bool* on_boundary, int64_t* records_after) {
  *on_boundary = boundary == 0;
  int64_t all = 0, before = 0;
  constexpr size_t kBlock = 64 * 1024;
  std::string block(kBlock, '\0');
  int64_t block_start = 0;
  size_t block_len = 0;
  int64_t off = 0;
  while (off + static_cast<int64_t>(kHeaderSize) <= size) {
    if (off < block_start ||
        off + static_cast<int64_t>(kHeaderSize) > block_start + static_cast<int64_t>(block_len)) {
      block_start = off;
      block_len = 0;
      while (block_len < kHeaderSize) {
        auto got = f.ReadAt(block_start + static_cast<int64_t>(block_len), block.data() + block_len,
                            block.size() - block_len);
        if (!got.ok()) return got.error();
        if (*got == 0) return off;  // shorter than fstat said
        block_len += *got;
      }
    }
    uint32_t n = DecodeLength(block.data() + (off - block_start));
    // No record is empty (Append refuses them), so a zero length is where the valid part ends:
    // a file whose new length reached the disk before its data did reads as zero bytes there.
    if (n == 0) break;
    int64_t next = off + static_cast<int64_t>(kHeaderSize) + static_cast<int64_t>(n);
    if (next > size) break;
    off = next;
    ++all;
    if (off == boundary) {
      *on_boundary = true;
      before = all;
    }
  }
  *records_after = *on_boundary ? all - before : all;
  return off;
}

void EncodeHead(int64_t off, char* p) {
  const auto v = static_cast<uint64_t>(off);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (56 - 8 * i));
}

int64_t DecodeHead(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v);
}

// Reads exactly `n` bytes at `off`; an error when the file ends first.
base::Error ReadExactAt(platform::File& f, int64_t off, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = f.ReadAt(off + static_cast<int64_t>(done), buf + done, n - done);
    if (!got.ok()) return got.error();
    if (*got == 0) return base::Error::New("unexpected end of file");
    done += *got;
  }
  return {};
}

// What the head file says, -1 when it says nothing usable.
int64_t ReadStoredHead(platform::File& f) {
  char buf[8];
  auto got = f.ReadAt(0, buf, sizeof buf);
  if (!got.ok() || *got != sizeof buf) return -1;
  return DecodeHead(buf);
}

}  // namespace

base::Result<std::shared_ptr<WAL>> New(const std::string& dir, int64_t max_size_mb,
                                       platform::FileSystem& fs) {
  if (base::Error err = fs.MakeDirs(dir)) {
    return base::Wrap("wal: create dir " + base::Quote(dir), err);
  }
  std::string path = platform::Join({dir, "metrics.wal"});
  auto opened = fs.OpenReadWrite(path);
  if (!opened.ok()) return base::Wrap("wal: open " + base::Quote(path), opened.error());
  std::unique_ptr<platform::File> file = std::move(*opened);
  (void)fs.Remove(path + ".tmp");  // left by an interrupted compaction; tried again before the next

  // A head file that cannot be opened is removed below, so that it cannot come back with an old
  // head later; without one, every record is sent again after a restart.
  std::unique_ptr<platform::File> head_file;
  int64_t stored = -1;
  if (auto h = fs.OpenReadWrite(path + ".head"); h.ok()) {
    head_file = std::move(*h);
    stored = ReadStoredHead(*head_file);
  }

  // Position after the last complete record. A torn record left by an interrupted write is cut
  // off here; otherwise the next record would be read as part of it and every record after it
  // would be lost to the framing.
  auto fail = [&](base::Error cause) -> base::Error {
    return base::Wrap("wal: seek to end of " + base::Quote(path), cause);
  };
  auto size = file->Size();
  if (!size.ok()) return fail(size.error());
  bool head_ok = false;
  int64_t records = 0;
  auto end = ScanCompleteEnd(*file, *size, stored, &head_ok, &records);
  if (!end.ok()) return fail(end.error());
  if (*end < *size) {
    if (base::Error err = file->Truncate(*end)) return fail(err);
  }
  auto pos = file->Seek(*end, platform::Whence::kStart);
  if (!pos.ok()) return fail(pos.error());
  // A head past the end or inside a record belongs to another file (one emptied, compacted or
  // replaced since): every record of this one is still wanted.
  int64_t head = head_ok && stored >= 0 && stored <= *end ? stored : 0;

  // Megabytes of 2^20 bytes; a cap of zero or less means none.
  int64_t max_bytes = static_cast<int64_t>(static_cast<uint64_t>(max_size_mb) << 20);
  std::shared_ptr<WAL> w(new WAL(fs, std::move(path), max_bytes, std::move(file),
                                 std::move(head_file), head, *end, records));
  base::MutexLock lock(w->mu_);
  if (head != stored) {
    // The head is 0 here. A failure leaves the head unknown, and the file is then not emptied
    // or compacted until a later settle has put it right.
    w->stored_head_ = -1;
    (void)w->ResetHeadLocked();
  }
  if (w->head_ == w->end_ && w->end_ > 0)
    (void)w->EmptyLocked();  // when it fails, a later settle does it
  return w;
}

WAL::WAL(platform::FileSystem& fs, std::string path, int64_t max_bytes,
         std::unique_ptr<platform::File> file, std::unique_ptr<platform::File> head_file,
         int64_t head, int64_t end, int64_t records)
    : fs_(fs),
      path_(std::move(path)),
      head_path_(path_ + ".head"),
      max_bytes_(max_bytes),
      hard_limit_(max_bytes <= 0                          ? 0
                  : max_bytes > INT64_MAX - max_bytes / 4 ? INT64_MAX
                                                          : max_bytes + max_bytes / 4),
      file_(std::move(file)),
      head_file_(std::move(head_file)),
      head_(head),
      end_(end),
      stored_head_(head),
      compact_at_(kCompactAt),
      pending_records_(records) {}

WAL::~WAL() = default;

base::Result<Position> WAL::Append(std::string_view data) {
  base::MutexLock lock(mu_);
  if (!file_) return base::Wrap("wal: write length prefix", ClosedError());
  if (data.empty()) {
    // A zero length ends the valid part of the file when it is opened again.
    return base::Error::New("wal: write length prefix: empty record");
  }
  if (data.size() > UINT32_MAX) {
    // The length field has 32 bits; a longer record would break the framing of the whole file.
    return base::Error::New("wal: write length prefix: record of " + std::to_string(data.size()) +
                            " bytes is too long");
  }
  const int64_t need = kHeaderBytes + static_cast<int64_t>(data.size());
  if (max_bytes_ > 0 && end_ + need > max_bytes_) {
    if (base::Error err = MakeRoomLocked(need)) return err;
    if (!file_) return base::Wrap("wal: write length prefix", ClosedError());
  }
  if (torn_tail_) {
    if (base::Error err = CutTailLocked()) return base::Wrap("wal: cut torn tail", err);
  }
  // Prefix and data in one write: one system call per record, and a torn write is one torn
  // record either way.
  std::string frame(kHeaderSize + data.size(), '\0');
  EncodeLength(static_cast<uint32_t>(data.size()), frame.data());
  std::memcpy(frame.data() + kHeaderSize, data.data(), data.size());
  if (base::Error err = file_->WriteAll(frame)) {
    (void)CutTailLocked();  // when it fails, the next Append cuts before it writes
    return base::Wrap("wal: write data", err);
  }
  Position at{base_ + static_cast<uint64_t>(end_), base_ + static_cast<uint64_t>(end_ + need)};
  end_ += need;
  ++pending_records_;
  return at;
}

// Cuts the file back to the end of the last complete record and puts the handle there. When it
// fails the torn bytes stay and the next Append tries again before writing.
base::Error WAL::CutTailLocked() {
  torn_tail_ = true;
  if (base::Error err = file_->Truncate(end_)) return err;
  auto pos = file_->Seek(end_, platform::Whence::kStart);
  if (!pos.ok()) return pos.error();
  torn_tail_ = false;
  return {};
}

base::Result<uint32_t> WAL::LengthAtLocked(int64_t off) {
  char hdr[kHeaderSize];
  if (base::Error err = ReadExactAt(*file_, off, hdr, kHeaderSize)) return err;
  return DecodeLength(hdr);
}

base::Error WAL::MakeRoomLocked(int64_t need) {
  if (end_ == 0) return {};  // the record alone is past the cap
  const bool at_limit = end_ + need > hard_limit_;
  if (!at_limit && end_ + need < cap_retry_at_) return {};  // backing off: past the cap for now

  // Down to three quarters of the cap, so that the next appends do not each copy the log again.
  // Settled records right after those go as well, so that the head lands on a wanted one.
  const int64_t target = max_bytes_ - max_bytes_ / 4;
  int64_t from = head_;
  int64_t drop = 0;  // records not settled among those that go
  base::Error err;
  while (from < end_) {
    const bool settled = settled_.count(base_ + static_cast<uint64_t>(from)) != 0;
    if (!settled && (end_ - from) + need <= target) break;
    auto n = LengthAtLocked(from);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (!settled) ++drop;
    from += kHeaderBytes + static_cast<int64_t>(*n);
  }
  const int64_t pending = pending_records_;
  if (!err) err = from >= end_ ? EmptyLocked() : CompactLocked(from);
  if (!err) {
    dropped_ += drop;
    pending_records_ = pending - drop;
    return {};
  }
  if (!file_) return base::Wrap("wal: make room", err);  // closed by a compaction that failed

  // The file could not be shortened, so nothing is dropped: dropping would free no disk. The
  // record goes in past the cap, and the next try waits until the excess has doubled (from a
  // 64th of the cap on), which makes a few tries on the way to the hard limit.
  if (!at_limit) {
    const int64_t excess = std::max(end_ + need - max_bytes_, max_bytes_ / 64);
    cap_retry_at_ = max_bytes_ + std::min(2 * excess, max_bytes_ / 4);
    return {};
  }
  // At the hard limit, a quarter past the cap: the disk may be full, and it must not be made
  // fuller. Every record goes but the new one (the oldest first, as at the cap), which needs only
  // the file emptied.
  if (from < end_ && !EmptyLocked()) {
    dropped_ += pending;
    return {};
  }
  return base::Wrap("wal: make room", err);
}

base::Error WAL::Settle(const Position& pos) {
  base::MutexLock lock(mu_);
  if (!file_) return base::Wrap("wal: settle", ClosedError());
  const uint64_t head = base_ + static_cast<uint64_t>(head_);
  const uint64_t end = base_ + static_cast<uint64_t>(end_);
  if (pos.start < head) return {};
  if (pos.end <= pos.start || pos.end > end) {
    return base::Error::New("wal: settle: no record at that position");
  }
  if (settled_.emplace(pos.start, pos.end).second) --pending_records_;
  return AdvanceLocked();
}

base::Error WAL::AdvanceLocked() {
  for (auto it = settled_.begin();
       it != settled_.end() && it->first == base_ + static_cast<uint64_t>(head_);
       it = settled_.erase(it)) {
    head_ = Off(it->second);
  }
  if (head_ >= end_) return EmptyLocked();
  if (head_ != stored_head_) {
    if (base::Error err = WriteHeadLocked(head_)) return err;
  }
  if (head_ >= compact_at_ && head_ > end_ - head_) return CompactLocked(head_);
  return {};
}

// The head file is put back to the start before the file is emptied: the other way round, a
// head that then could not be written would stay behind and skip the records that come next.
// When the head file can be neither written, shortened nor removed, the file is left as it is
// (its records settled, their offsets not used again) and the next settle tries again.
base::Error WAL::EmptyLocked() {
  if (base::Error err = ResetHeadLocked()) return err;
  if (base::Error err = file_->Truncate(0)) return base::Wrap("wal: truncate", err);
  base_ += static_cast<uint64_t>(end_);
  head_ = end_ = 0;
  settled_.clear();
  pending_records_ = 0;
  compact_at_ = kCompactAt;
  cap_retry_at_ = 0;
  // When the handle cannot be put back, it still points past the new end; writing there would
  // leave a hole of zero bytes. The next Append repositions before it writes.
  if (auto pos = file_->Seek(0, platform::Whence::kStart); !pos.ok()) torn_tail_ = true;
  return {};
}

base::Error WAL::ResetHeadLocked() {
  if (stored_head_ == 0) return {};
  base::Error err = WriteHeadLocked(0);
  if (stored_head_ != 0) return err;
  // Records are not flushed, so a power cut may lose the latest ones anyway; the flush keeps an
  // older head from reaching the disk after the emptied or replaced file does, where it could
  // skip records written long after. It is rare: only a head that had moved is put back.
  if (head_file_) (void)head_file_->Sync();  // the head is written; this only narrows a window
  return {};
}

base::Error WAL::WriteHeadLocked(int64_t off) {
  base::Error err;
  if (!head_file_) {
    auto h = fs_.OpenReadWrite(head_path_);
    if (h.ok()) {
      head_file_ = std::move(*h);
    } else {
      err = h.error();
    }
  }
  if (head_file_) {
    char buf[8];
    EncodeHead(off, buf);
    auto pos = head_file_->Seek(0, platform::Whence::kStart);
    err = pos.ok() ? head_file_->WriteAll(std::string_view(buf, sizeof buf)) : pos.error();
    if (!err) {
      stored_head_ = off;
      return {};
    }
    // What the file says now is unknown (a write may stop partway), so it goes.
    if (!head_file_->Truncate(0)) {
      stored_head_ = 0;
      return base::Wrap("wal: write head", err);
    }
    (void)head_file_->Close();  // removed next, and opened again by the next write
    head_file_.reset();
  }
  base::Error removed = fs_.Remove(head_path_);
  stored_head_ = !removed || removed.Is(base::ErrNotExist()) ? 0 : -1;
  return base::Wrap("wal: write head", err);
}

// The records from `from` on are copied to a new file that then takes the log's place; those
// before it go. The head is set to 0 before the new file is in place: a crash in between sends
// the old file again, settled front included, but loses nothing. Both handles are closed for
// the replacement, which Windows (and Wine) refuse for a file that is open.
base::Error WAL::CompactLocked(int64_t from) {
  const std::string tmp = path_ + ".tmp";
  (void)fs_.Remove(tmp);  // one still in the way makes CreateExclusive fail below
  auto created = fs_.CreateExclusive(tmp, platform::Access::kShared);
  if (!created.ok()) return base::Wrap("wal: compact: create temp", created.error());
  std::unique_ptr<platform::File> out = std::move(*created);
  auto fail = [&](std::string_view what, base::Error cause) {
    mu_.AssertHeld();
    out.reset();
    (void)fs_.Remove(tmp);  // removed again before the next compaction
    compact_at_ = std::max(compact_at_, head_ * 2);
    return base::Wrap(what, cause);
  };
  std::string buf(static_cast<size_t>(std::min<int64_t>(end_ - from, kCopyChunk)), '\0');
  for (int64_t off = from; off < end_;) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(end_ - off, static_cast<int64_t>(buf.size())));
    auto got = file_->ReadAt(off, buf.data(), want);
    if (!got.ok()) return fail("wal: compact: read", got.error());
    if (*got == 0) return fail("wal: compact: read", base::Error::New("unexpected end of file"));
    if (base::Error err = out->WriteAll(std::string_view(buf.data(), *got))) {
      return fail("wal: compact: write temp", err);
    }
    off += static_cast<int64_t>(*got);
  }
  if (base::Error err = out->Sync()) return fail("wal: compact: sync temp", err);
  if (base::Error err = out->Close()) return fail("wal: compact: close temp", err);
  if (base::Error err = ResetHeadLocked()) return fail("wal: compact", err);
  (void)file_->Close();  // what it holds from `from` on is in the flushed copy
  file_.reset();
  base::Error replaced = fs_.Replace(tmp, path_);
  auto reopened = fs_.OpenReadWrite(path_);
  if (!reopened.ok()) {
    // Closed for good: Append reports the log as closed from now on.
    return base::Wrap("wal: compact: reopen", reopened.error());
  }
  file_ = std::move(*reopened);
  if (replaced) {
    (void)fs_.Remove(tmp);         // removed again before the next compaction
    (void)WriteHeadLocked(head_);  // on failure the head file goes, which loses nothing
    if (auto pos = file_->Seek(end_, platform::Whence::kStart); !pos.ok()) torn_tail_ = true;
    compact_at_ = std::max(compact_at_, head_ * 2);
    return base::Wrap("wal: compact: replace", replaced);
  }
  base_ += static_cast<uint64_t>(from);
  end_ -= from;
  head_ = 0;
  settled_.erase(settled_.begin(), settled_.lower_bound(base_));
  compact_at_ = kCompactAt;
  cap_retry_at_ = 0;
  if (auto pos = file_->Seek(end_, platform::Whence::kStart); !pos.ok()) torn_tail_ = true;
  return {};
}

base::Result<std::vector<Record>> WAL::ReadFrom(uint64_t from, size_t max_bytes) {
  base::MutexLock lock(mu_);
  std::vector<Record> out;
  if (!file_) return out;
  int64_t off = from <= base_ + static_cast<uint64_t>(head_)  ? head_
                : from >= base_ + static_cast<uint64_t>(end_) ? end_
                                                              : Off(from);
  size_t bytes = 0;
  while (off < end_ && (out.empty() || bytes < max_bytes)) {
    auto n = LengthAtLocked(off);
    if (!n.ok()) return base::Wrap("wal: read", n.error());
    const int64_t next = off + kHeaderBytes + static_cast<int64_t>(*n);
    if (next > end_) return base::Wrap("wal: read", base::Error::New("record past the end"));
    const uint64_t at = base_ + static_cast<uint64_t>(off);
    if (settled_.count(at) == 0) {
      Record r;
      r.pos = {at, base_ + static_cast<uint64_t>(next)};
      r.data.resize(*n);
      if (base::Error err = ReadExactAt(*file_, off + kHeaderBytes, r.data.data(), *n)) {
        return base::Wrap("wal: read", err);
      }
      bytes += *n;
      out.push_back(std::move(r));
    }
    off = next;
  }
  return out;
}

base::Result<std::vector<std::string>> WAL::Replay() {
  auto recs = ReadFrom(0, SIZE_MAX);
  if (!recs.ok()) return recs.error();
  std::vector<std::string> out;
  out.reserve(recs->size());
  for (Record& r : *recs) out.push_back(std::move(r.data));
  return out;
}

uint64_t WAL::Head() {
  base::MutexLock lock(mu_);
  return base_ + static_cast<uint64_t>(head_);
}

uint64_t WAL::End() {
  base::MutexLock lock(mu_);
  return base_ + static_cast<uint64_t>(end_);
}

int64_t WAL::PendingBytes() {
  base::MutexLock lock(mu_);
  return end_ - head_;
}

int64_t WAL::SizeBytes() {
  base::MutexLock lock(mu_);
  if (!file_) return 0;
  auto size = file_->Size();
  return size.ok() ? *size : 0;
}

int64_t WAL::PendingRecords() {
  base::MutexLock lock(mu_);
  return pending_records_;
}

int64_t WAL::Dropped() {
  base::MutexLock lock(mu_);
  return dropped_;
}

base::Error WAL::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return ClosedError();
  closed_ = true;
  if (head_file_) (void)head_file_->Close();  // nothing of it waits on the close
  head_file_.reset();
  if (!file_) return ClosedError();
  std::unique_ptr<platform::File> file = std::move(file_);
  return file->Close();
}

}  // namespace zelqora::wal
