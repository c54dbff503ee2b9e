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
// Replay reads through a buffer of this size; larger records are read straight into place.
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr size_t kUnknownSizeChunk = 64 * 1024;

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

uint64_t NextLogID() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// The error the log gives once it is closed; the descriptor itself is never touched again,
// because the number may already belong to another file.
base::Error ClosedError() { return base::Error::FromErrno(EBADF); }

// Buffered exact reads over the read-only handle of Replay.
class FrameReader {
 public:
  // `buf_size` bounds the read buffer; it never needs to be larger than the file.
  FrameReader(platform::File& f, size_t buf_size)
      : f_(f), buf_size_(std::max<size_t>(buf_size, 1)) {}

  // Reads a record of `n` bytes into `out`, straight from the buffer when it is all there.
  // False at the end of the file or on an error.
  bool ReadRecord(std::string& out, size_t n, base::Error& err) {
    if (len_ - pos_ >= n) {
      out.assign(buf_.data() + pos_, n);
      pos_ += n;
      return true;
    }
    out.resize(n);
    return ReadExact(out.data(), n, err) == n && !err;
  }

  // Reads up to `n` bytes into `dst`; fewer only at the end of the file or on an error.
  size_t ReadExact(char* dst, size_t n, base::Error& err) {
    size_t done = 0;
    while (done < n) {
      if (pos_ < len_) {
        size_t take = std::min(n - done, len_ - pos_);
        std::memcpy(dst + done, buf_.data() + pos_, take);
        pos_ += take;
        done += take;
        continue;
      }
      if (eof_) break;
      if (n - done >= buf_size_) {
        // Large remainder: skip the copy through the buffer.
        auto got = f_.Read(dst + done, n - done);
        if (!got.ok()) {
          err = got.error();
          break;
        }
        if (*got == 0) eof_ = true;
        done += *got;
        continue;
      }
      if (buf_.empty()) buf_.resize(buf_size_);
      auto got = f_.Read(buf_.data(), buf_.size());
      if (!got.ok()) {
        err = got.error();
        break;
      }
      pos_ = 0;
      len_ = *got;
      if (len_ == 0) eof_ = true;
    }
    return done;
  }

 private:
  platform::File& f_;
  const size_t buf_size_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

// Offset just after the last complete record of the open file, read through the append handle
// without moving it. Reads headers only, a block at a time.
base::Result<int64_t> ScanCompleteEnd(platform::File& f, int64_t size) {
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
    int64_t next = off + static_cast<int64_t>(kHeaderSize) + static_cast<int64_t>(n);
    if (next > size) break;
    off = next;
  }
  return off;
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

  // Position after the last complete record. A torn record left by an interrupted write is cut
  // off here; otherwise the next record would be read as part of it and every record after it
  // would be lost to the framing.
  auto fail = [&](base::Error cause) -> base::Error {
    return base::Wrap("wal: seek to end of " + base::Quote(path), cause);
  };
  auto size = file->Size();
  if (!size.ok()) return fail(size.error());
  auto end = ScanCompleteEnd(*file, *size);
  if (!end.ok()) return fail(end.error());
  if (*end < *size) {
    if (base::Error err = file->Truncate(*end)) return fail(err);
  }
  auto pos = file->Seek(*end, platform::Whence::kStart);
  if (!pos.ok()) return fail(pos.error());

  // Megabytes of 2^20 bytes; a cap of zero or less means none.
  int64_t max_bytes = static_cast<int64_t>(static_cast<uint64_t>(max_size_mb) << 20);
  return std::shared_ptr<WAL>(new WAL(fs, std::move(path), max_bytes, std::move(file), *end));
}

WAL::WAL(platform::FileSystem& fs, std::string path, int64_t max_bytes,
         std::unique_ptr<platform::File> file, int64_t end)
    : fs_(fs),
      path_(std::move(path)),
      max_bytes_(max_bytes),
      id_(NextLogID()),
      file_(std::move(file)),
      end_(end) {}

WAL::~WAL() = default;

base::Error WAL::Append(const std::string& record) {
  base::MutexLock lock(mu_);
  if (!file_) return base::Wrap("wal: write length prefix", ClosedError());
  if (record.size() > UINT32_MAX) {
    // The length field has 32 bits; a longer record would break the framing of the whole file.
    return base::Error::New("wal: write length prefix: record of " + std::to_string(record.size()) +
                            " bytes is too long");
  }
  if (torn_tail_) {
    if (base::Error err = CutTailLocked()) return base::Wrap("wal: cut torn tail", err);
  }
  if (max_bytes_ > 0) {
    auto size = file_->Size();
    if (size.ok() && *size + static_cast<int64_t>(kHeaderSize + record.size()) > max_bytes_) {
      if (base::Error err = TruncateLocked()) return err;
    }
  }
  char prefix[kHeaderSize];
  EncodeLength(static_cast<uint32_t>(record.size()), prefix);
  if (base::Error err = file_->WriteAll(std::string_view(prefix, kHeaderSize))) {
    CutTailLocked();
    return base::Wrap("wal: write length prefix", err);
  }
  if (base::Error err = file_->WriteAll(record)) {
    CutTailLocked();
    return base::Wrap("wal: write data", err);
  }
  end_ += static_cast<int64_t>(kHeaderSize + record.size());
  return {};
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

base::Error WAL::Close() {
  base::MutexLock lock(mu_);
  if (!file_) return ClosedError();
  std::unique_ptr<platform::File> file = std::move(file_);
  return file->Close();
}

base::Result<std::vector<std::string>> WAL::Replay() {
  base::MutexLock lock(mu_);
  auto snap = ReplayLocked();
  if (!snap.ok()) return snap.error();
  return std::move(snap->records);
}

base::Result<agent::WALSnapshot> WAL::ReplaySnapshot() {
  base::MutexLock lock(mu_);
  return ReplayLocked();
}

base::Result<agent::WALSnapshot> WAL::ReplayLocked() {
  agent::WALSnapshot snap;
  snap.generation = id_;
  snap.end_offset = base_;
  // This log is the file's only writer and end_ follows every change to it: with no complete
  // record there is nothing to read (the case of every cycle on a healthy connection).
  if (file_ && end_ == 0) return snap;
  auto opened = fs_.OpenRead(path_);
  if (!opened.ok()) {
    if (opened.error().Is(base::ErrNotExist())) return snap;
    return base::Wrap("wal: open for replay", opened.error());
  }
  platform::File& f = **opened;
  // With the size known, a length that runs past the end is a torn tail and is never
  // allocated; without it, records grow only as far as bytes actually arrive.
  std::optional<int64_t> size;
  if (auto s = f.Size(); s.ok()) size = *s;

  FrameReader in(
      f, size ? static_cast<size_t>(std::min<int64_t>(*size, kReadChunk)) : kUnknownSizeChunk);
  int64_t off = 0;
  for (;;) {
    char hdr[kHeaderSize];
    base::Error err;
    size_t got = in.ReadExact(hdr, kHeaderSize, err);
    if (err) {
      f.Close();
      return base::Wrap("wal: read length", err);
    }
    if (got < kHeaderSize) break;
    const size_t n = DecodeLength(hdr);
    const int64_t data_start = off + static_cast<int64_t>(kHeaderSize);
    if (size && static_cast<int64_t>(n) > *size - data_start) break;

    std::string rec;
    bool complete = true;
    if (size) {
      complete = in.ReadRecord(rec, n, err);
    } else {
      // Grow by doubling from a small step, so a false length costs at most about twice the
      // bytes that are really there.
      while (rec.size() < n) {
        size_t step = std::min({n - rec.size(), kReadChunk, std::max<size_t>(rec.size(), 4096)});
        size_t old = rec.size();
        rec.resize(old + step);
        if (in.ReadExact(rec.data() + old, step, err) != step || err) {
          complete = false;
          break;
        }
      }
    }
    if (!complete) break;
    snap.records.push_back(std::move(rec));
    off = data_start + static_cast<int64_t>(n);
    snap.record_ends.push_back(base_ + static_cast<uint64_t>(off));
  }
  f.Close();
  snap.end_offset = base_ + static_cast<uint64_t>(off);
  return snap;
}

int64_t WAL::SizeBytes() {
  base::MutexLock lock(mu_);
  if (!file_) return 0;
  auto size = file_->Size();
  return size.ok() ? *size : 0;
}

base::Error WAL::Truncate() {
  base::MutexLock lock(mu_);
  return TruncateLocked();
}

base::Error WAL::TruncateLocked() {
  if (!file_) return base::Wrap("wal: truncate", ClosedError());
  // Every position handed out so far lies at or before the old end, so moving the logical
  // start past it makes older snapshots remove nothing.
  int64_t old_size = end_;
  if (auto size = file_->Size(); size.ok()) old_size = std::max(old_size, *size);
  if (base::Error err = file_->Truncate(0)) return base::Wrap("wal: truncate", err);
  base_ += static_cast<uint64_t>(old_size);
  end_ = 0;
  torn_tail_ = false;
  auto pos = file_->Seek(0, platform::Whence::kStart);
  if (!pos.ok()) {
    // The handle still points past the new end; writing there would leave a hole of zero
    // bytes that reads as records. The next Append repositions before it writes.
    torn_tail_ = true;
    return base::Wrap("wal: seek after truncate", pos.error());
  }
  return {};
}

base::Error WAL::Consume(const agent::WALSnapshot& seen) {
  base::MutexLock lock(mu_);
  if (seen.records.empty()) return {};
  if (seen.generation != id_) {
    return base::Error::New("wal: consume: snapshot from another log");
  }
  if (seen.end_offset <= base_) return {};  // already removed by someone else
  if (!file_) return base::Wrap("wal: consume", ClosedError());
  const int64_t cut = static_cast<int64_t>(seen.end_offset - base_);
  if (cut >= end_) return TruncateLocked();
  return DropPrefixLocked(cut, end_);
}

// Removes the first `cut` bytes, keeping the records in [cut, size). The survivors are copied to
// a new file that then replaces the log in one step, so a crash at any moment leaves either the
// old file or the new one, never a half-moved mixture. The new file's handle becomes the append
// handle.
base::Error WAL::DropPrefixLocked(int64_t cut, int64_t size) {
  const std::string tmp = path_ + ".tmp";
  fs_.Remove(tmp);  // a leftover of an earlier crash
  auto created = fs_.CreateExclusive(tmp, platform::Access::kShared);
  if (!created.ok()) return base::Wrap("wal: consume: create temp", created.error());
  std::unique_ptr<platform::File> out = std::move(*created);
  auto fail = [&](std::string_view what, base::Error cause) {
    out.reset();
    fs_.Remove(tmp);
    return base::Wrap(what, cause);
  };
  std::string buf(std::min<int64_t>(size - cut, static_cast<int64_t>(kReadChunk)), '\0');
  for (int64_t off = cut; off < size;) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(size - off, static_cast<int64_t>(buf.size())));
    auto got = file_->ReadAt(off, buf.data(), want);
    if (!got.ok()) return fail("wal: consume: read", got.error());
    if (*got == 0) return fail("wal: consume: read", base::Error::New("unexpected end of file"));
    if (base::Error err = out->WriteAll(std::string_view(buf.data(), *got))) {
      return fail("wal: consume: write temp", err);
    }
    off += static_cast<int64_t>(*got);
  }
  if (base::Error err = out->Sync()) return fail("wal: consume: sync temp", err);
  if (base::Error err = fs_.Replace(tmp, path_)) return fail("wal: consume: replace", err);
  file_ = std::move(out);
  base_ += static_cast<uint64_t>(cut);
  end_ = size - cut;
  torn_tail_ = false;
  return {};
}

}  // namespace zelqora::wal
