#include "wal/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/fs_test_util.h"
#include "wal/wal_test_util.h"

namespace zelqora::wal {
namespace {

using platform::FaultyFileSystem;
using Op = FaultyFileSystem::Op;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

base::Error Errno(int e) { return base::Error::FromErrno(e); }

// A read-only file over bytes in memory that can fail on the n-th read and hide its size.
class MemoryFile final : public platform::File {
 public:
  MemoryFile(std::string data, int fail_on_read, bool size_known)
      : data_(std::move(data)), fail_on_read_(fail_on_read), size_known_(size_known) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (++reads_ == fail_on_read_) return Errno(EIO);
    // Short reads on purpose, to exercise the buffering.
    n = std::min({n, data_.size() - pos_, size_t{7}});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<int64_t> Size() override {
    if (!size_known_) return Errno(EIO);
    return static_cast<int64_t>(data_.size());
  }
  base::Error Close() override { return {}; }
  // Replay reads front to back and nothing else.
  base::Error WriteAll(std::string_view) override { return Unexpected(); }
  base::Result<size_t> ReadAt(int64_t, char*, size_t) override { return Unexpected(); }
  base::Result<int64_t> Seek(int64_t, platform::Whence) override { return Unexpected(); }
  base::Error Truncate(int64_t) override { return Unexpected(); }
  base::Error Sync() override { return Unexpected(); }
  base::Error RestrictToOwner() override { return Unexpected(); }

 private:
  static base::Error Unexpected() {
    ADD_FAILURE() << "replay used more than Read and Size";
    return Errno(EBADF);
  }

  std::string data_;
  size_t pos_ = 0;
  int reads_ = 0;
  int fail_on_read_;
  bool size_known_;
};

// The real file system with faults on demand, whose Replay can be pointed at bytes in memory.
class WALFileSystem : public FaultyFileSystem {
 public:
  // Replay reads a MemoryFile of `data` from now on.
  void ReplayFromMemory(std::string data, int fail_on_read, bool size_known) {
    memory_ = Memory{std::move(data), fail_on_read, size_known};
  }
  void ReplayFromDisk() { memory_.reset(); }

  base::Result<std::unique_ptr<platform::File>> OpenRead(const std::string& path) override {
    if (!memory_) return FaultyFileSystem::OpenRead(path);
    return std::unique_ptr<platform::File>(
        new MemoryFile(memory_->data, memory_->fail_on_read, memory_->size_known));
  }

 private:
  struct Memory {
    std::string data;
    int fail_on_read;
    bool size_known;
  };
  std::optional<Memory> memory_;
};

class WALTest : public ::testing::Test {
 protected:
  // A log on the real file system, seen through fs_ so that a test can make calls fail.
  std::shared_ptr<WAL> Open(int64_t mb = 0) {
    auto w = New(dir_.path(), mb, fs_);
    EXPECT_TRUE(w.ok()) << w.error();
    return w.ok() ? *w : nullptr;
  }
  std::string file() const { return dir_.path() + "/metrics.wal"; }
  std::string bytes() const {
    auto b = base::ReadFile(file());
    return b.ok() ? *b : "<unreadable>";
  }
  void WriteBytes(const std::string& b) { std::ofstream(file(), std::ios::binary) << b; }

  TempDir dir_;
  WALFileSystem fs_;
};

TEST_F(WALTest, FileFormatIsLengthPrefixedRecordsBackToBack) {
  struct Case {
    std::string record;
    std::string framed;
  };
  const Case cases[] = {
      {"", std::string("\0\0\0\0", 4)},
      {"abc", std::string("\0\0\0\3abc", 7)},
      {std::string(256, 'x'), std::string("\0\0\1\0", 4) + std::string(256, 'x')},
      {std::string(70000, 'y'), std::string("\0\1\x11\x70", 4) + std::string(70000, 'y')},
      {std::string("\0\xff\n", 3), std::string("\0\0\0\3\0\xff\n", 7)},
  };
  auto w = Open();
  std::string want;
  std::vector<std::string> records;
  for (const auto& c : cases) {
    ASSERT_FALSE(w->Append(c.record));
    want += c.framed;
    records.push_back(c.record);
    EXPECT_EQ(bytes(), want) << "after appending " << c.record.size() << " bytes";
  }
  auto got = w->Replay();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, records);
  EXPECT_EQ(w->SizeBytes(), static_cast<int64_t>(want.size()));
}

TEST_F(WALTest, NewCreatesFolderAndFileWithRequestedModes) {
  std::string dir = dir_.path() + "/a/b/c";
  mode_t old = ::umask(0);
  auto w = New(dir, 10);
  ::umask(old);
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ((*w)->path(), dir + "/metrics.wal");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir + "/metrics.wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(WALTest, NewReportsFailuresWithPathAndCause) {
  std::ofstream(dir_.path() + "/plain") << "x";
  auto w = New(dir_.path() + "/plain/sub", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(),
            "wal: create dir \"" + dir_.path() + "/plain/sub\": not a directory");
  EXPECT_TRUE(w.error().Is(base::ErrNotExist()));

  // metrics.wal is a folder: it cannot be opened for writing.
  std::filesystem::create_directory(file());
  w = New(dir_.path(), 1);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Message(), "wal: open \"" + file() + "\": is a directory");
  std::filesystem::remove(file());

  fs_.Fail(Op::kSeek, Errno(EIO));
  w = New(dir_.path(), 1, fs_);
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.error().Message(), StartsWith("wal: seek to end of \"" + file() + "\": "));
  EXPECT_EQ(w.error().Cause().Errno(), EIO);
}

TEST_F(WALTest, ReopenKeepsRecordsAndAppendsAfterThem) {
  {
    auto w = Open();
    ASSERT_FALSE(w->Append("one"));
    ASSERT_FALSE(w->Append("two"));
    ASSERT_FALSE(w->Close());
  }
  auto w = Open();
  ASSERT_FALSE(w->Append("three"));
  auto got = w->Replay();
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre("one", "two", "three"));
}

TEST_F(WALTest, CapDropsEverythingBeforeAnAppendThatWouldPassIt) {
  constexpr int64_t kCap = 1 << 20;
  // One record of 1,048,000 bytes in total (4 + 1,047,996).
  const std::string filler(1048000 - 4, 'f');
  struct Case {
    std::string name;
    int64_t mb;
    size_t append_size;
    size_t want_records;  // after the append
    int64_t want_size;
  };
  const Case cases[] = {
      {"past the cap empties first", 1, 600, 1, 604},
      {"exactly at the cap keeps all", 1, 572, 2, kCap},
      {"one byte past the cap empties", 1, 573, 1, 577},
      {"record larger than the cap stands alone", 1, kCap + 10, 1, kCap + 14},
      {"negative cap means none", -1, 600, 2, 1048604},
      {"zero cap means none", 0, 600, 2, 1048604},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    auto w = Open(c.mb);
    ASSERT_FALSE(w->Append(filler));
    ASSERT_EQ(w->SizeBytes(), 1048000);
    ASSERT_FALSE(w->Append(std::string(c.append_size, 'n')));
    auto got = w->Replay();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), c.want_records);
    EXPECT_EQ(got->back(), std::string(c.append_size, 'n'));
    EXPECT_EQ(w->SizeBytes(), c.want_size);
  }
}

TEST_F(WALTest, CapIsMegabytesOfTwoToTheTwenty) {
  auto w = Open(10);
  // 10 MiB exactly fits: 10 records of 1 MiB - 4 bytes data each.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(w->Append(std::string((1 << 20) - 4, 'a' + i)));
  EXPECT_EQ(w->SizeBytes(), 10485760);
  ASSERT_FALSE(w->Append(""));
  EXPECT_EQ(w->SizeBytes(), 4);
}

TEST_F(WALTest, CapCheckSkippedWhenSizeQueryFails) {
  auto w = Open(1);
  ASSERT_FALSE(w->Append(std::string(1000000, 'a')));
  fs_.Fail(Op::kSize, Errno(EIO));
  ASSERT_FALSE(w->Append(std::string(100000, 'b')));
  fs_.Heal();
  auto got = w->Replay();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 2u);
}

TEST_F(WALTest, FailedEmptyingAtCapLeavesFileAndSkipsRecord) {
  auto w = Open(1);
  ASSERT_FALSE(w->Append(std::string(1000000, 'a')));
  fs_.Fail(Op::kTruncate, Errno(EIO));
  base::Error err = w->Append(std::string(100000, 'b'));
  EXPECT_EQ(err.Message(), "wal: truncate: input/output error");
  fs_.Heal();
  EXPECT_EQ(w->SizeBytes(), 1000004);
  auto got = w->Replay();
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre(std::string(1000000, 'a')));
}

TEST_F(WALTest, ReplayIgnoresTornTailAndNewCutsItBack) {
  const std::string good = std::string("\0\0\0\2hi", 6) + std::string("\0\0\0\0", 4);
  struct Case {
    std::string name;
    std::string tail;
  };
  const Case cases[] = {
      {"1 byte of length", std::string("\0", 1)},
      {"3 bytes of length", std::string("\0\0\0", 3)},
      {"inside data", std::string("\0\0\0\5abc", 7)},
      {"length far past the end", std::string("\xff\xff\xff\xf0xyz", 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(good + c.tail);
    // Replay through a log whose tail is torn behind its back: the bytes stay.
    {
      auto w = Open();
      WriteBytes(good + c.tail);
      auto got = w->Replay();
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_THAT(*got, ElementsAre("hi", ""));
      EXPECT_EQ(bytes(), good + c.tail);
      ASSERT_FALSE(w->Close());
    }
    // Opening cuts it, and the next record is readable.
    auto w = Open();
    EXPECT_EQ(bytes(), good);
    ASSERT_FALSE(w->Append("next"));
    auto got = w->Replay();
    ASSERT_TRUE(got.ok());
    EXPECT_THAT(*got, ElementsAre("hi", "", "next"));
  }
}

TEST_F(WALTest, FailedWriteIsCutBackSoLaterRecordsSurvive) {
  struct Case {
    std::string name;
    bool fail_prefix;
    std::string want_error;
  };
  const Case cases[] = {
      {"data", false, "wal: write data: no space left on device"},
      {"prefix", true, "wal: write length prefix: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    auto w = Open();
    ASSERT_FALSE(w->Append("first"));
    // The write gets part of the way, then the disk is full. Each append writes the prefix,
    // then the data.
    fs_.FailWritePartway(Errno(ENOSPC), /*skip=*/c.fail_prefix ? 0 : 1, /*times=*/1);
    base::Error err = w->Append("second record");
    fs_.Heal();
    EXPECT_EQ(err.Message(), c.want_error);
    EXPECT_EQ(w->SizeBytes(), 9);
    ASSERT_FALSE(w->Append("third"));
    auto got = w->Replay();
    ASSERT_TRUE(got.ok());
    EXPECT_THAT(*got, ElementsAre("first", "third"));
  }
}

TEST_F(WALTest, TornTailThatCannotBeCutIsRetriedBeforeTheNextWrite) {
  auto w = Open();
  ASSERT_FALSE(w->Append("first"));
  // The data write stops after 3 of its 6 bytes, and cutting them back fails too.
  fs_.FailWritePartway(Errno(EIO), /*skip=*/1, /*times=*/1);
  fs_.Fail(Op::kTruncate, Errno(EIO));
  EXPECT_TRUE(w->Append("second"));
  EXPECT_EQ(w->SizeBytes(), 9 + 4 + 3);  // the torn bytes are still there

  // Still failing: the record is refused rather than written after the torn bytes.
  const int writes = fs_.Count(Op::kWrite);
  EXPECT_EQ(w->Append("third").Message(), "wal: cut torn tail: input/output error");
  EXPECT_EQ(fs_.Count(Op::kWrite), writes) << "wrote after a torn tail";

  fs_.Heal();
  ASSERT_FALSE(w->Append("fourth"));
  auto got = w->Replay();
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre("first", "fourth"));
}

TEST_F(WALTest, TruncateEmptiesAndNextRecordGoesAtOffsetZero) {
  auto w = Open();
  ASSERT_FALSE(w->Append("a"));
  ASSERT_FALSE(w->Append("b"));
  ASSERT_FALSE(w->Truncate());
  EXPECT_EQ(w->SizeBytes(), 0);
  ASSERT_FALSE(w->Append("c"));
  EXPECT_EQ(bytes(), std::string("\0\0\0\1c", 5));
}

TEST_F(WALTest, TruncateErrors) {
  auto w = Open();
  ASSERT_FALSE(w->Append("a"));
  fs_.Fail(Op::kTruncate, Errno(EIO));
  EXPECT_EQ(w->Truncate().Message(), "wal: truncate: input/output error");
  fs_.Heal();
  EXPECT_EQ(w->SizeBytes(), 5);

  fs_.Fail(Op::kSeek, Errno(EIO));
  EXPECT_EQ(w->Truncate().Message(), "wal: seek after truncate: input/output error");
  fs_.Heal();
  // The handle is repositioned before the next write: no hole of zero bytes.
  ASSERT_FALSE(w->Append("b"));
  EXPECT_EQ(bytes(), std::string("\0\0\0\1b", 5));
}

TEST_F(WALTest, ReplayIsRepeatableAndHandlesDeletedFile) {
  auto w = Open();
  ASSERT_FALSE(w->Append("x"));
  ASSERT_FALSE(w->Append("y"));
  auto a = w->Replay();
  auto b = w->Replay();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 2u);

  std::filesystem::remove(file());
  auto c = w->Replay();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_THAT(*c, IsEmpty());
}

TEST_F(WALTest, ReplayErrors) {
  auto w = Open();
  // An empty log is not read at all (every cycle asks), so a file that cannot be opened for
  // reading shows only once the log holds a record.
  fs_.Fail(Op::kOpenRead, Errno(EACCES));
  auto empty = w->Replay();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_FALSE(w->Append("x"));
  auto got = w->Replay();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "wal: open for replay: permission denied");
  fs_.Heal();

  // Two records of 10 data bytes each: 14 bytes per record, read 7 at a time.
  const std::string two =
      std::string("\0\0\0\x0a", 4) + "0123456789" + std::string("\0\0\0\x0a", 4) + "abcdefghij";
  struct Case {
    std::string name;
    int fail_on_read;
    bool size_known;
    size_t want_records;
    bool want_error;
  };
  const Case cases[] = {
      {"error on first length read", 1, true, 0, true},
      {"error inside first data", 2, true, 0, false},
      {"error in second length", 3, true, 0, true},
      {"error inside second data", 4, true, 1, false},
      {"no error", 0, true, 2, false},
      {"no error, size unknown", 0, false, 2, false},
      {"error inside data, size unknown", 4, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.ReplayFromMemory(two, c.fail_on_read, c.size_known);
    auto r = w->Replay();
    if (c.want_error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "wal: read length: input/output error");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->size(), c.want_records);
    }
  }
}

TEST_F(WALTest, AfterCloseWritesFailButReplayStillReads) {
  auto w = Open();
  ASSERT_FALSE(w->Append("kept"));
  ASSERT_FALSE(w->Close());
  // Another file may now get the same descriptor number; the log must not write to it.
  int other = ::open((dir_.path() + "/other").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(other, 0);
  EXPECT_EQ(w->Append("x").Message(), "wal: write length prefix: bad file descriptor");
  EXPECT_EQ(w->Truncate().Message(), "wal: truncate: bad file descriptor");
  EXPECT_EQ(w->SizeBytes(), 0);
  EXPECT_TRUE(w->Close());
  auto got = w->Replay();
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre("kept"));
  struct stat st;
  ASSERT_EQ(::fstat(other, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ::close(other);
}

// Random files, and random files made of plausible frames with a random tail, replay without
// crashing, return only records that lie inside the file, and never allocate more than the file
// holds (a false length of up to 4 GiB must not be believed).
TEST_F(WALTest, RandomBytesReplaySafely) {
  std::mt19937_64 rng(20240601);
  auto w = Open();
  for (int iter = 0; iter < 300; ++iter) {
    std::string data;
    size_t len = rng() % 4096;
    if (iter % 2 == 0) {
      for (size_t i = 0; i < len; ++i) data.push_back(static_cast<char>(rng()));
    } else {
      while (data.size() < len) {
        uint32_t n = rng() % 64;
        if (rng() % 8 == 0) n = static_cast<uint32_t>(rng());  // a wild length
        char p[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        data.append(p, 4);
        for (uint32_t i = 0; i < n && data.size() < len + 64; ++i) data.push_back(char(rng()));
      }
      data.resize(len);
    }
    WriteBytes(data);
    for (bool size_known : {true, false}) {
      if (!size_known) fs_.ReplayFromMemory(data, 0, false);
      AllocationProbe probe;
      auto got = w->Replay();
      size_t biggest = probe.Largest();
      fs_.ReplayFromDisk();
      ASSERT_TRUE(got.ok()) << got.error();
      size_t total = 0;
      for (const auto& r : *got) total += 4 + r.size();
      EXPECT_LE(total, data.size());
      // Nothing may be sized by a length field beyond the bytes that are there. Without a known
      // size a record may overshoot by its doubling step, and the read buffer is 64 KiB. The
      // list of records itself grows with their number.
      size_t bound =
          size_known ? data.size() + 1 : std::max<size_t>(2 * data.size() + 8192, 65536) + 1;
      bound = std::max(bound, 2 * sizeof(std::string) * (got->size() + 1));
      EXPECT_LE(biggest, bound) << "file of " << data.size() << " bytes";
    }
  }
}

}  // namespace
}  // namespace zelqora::wal
