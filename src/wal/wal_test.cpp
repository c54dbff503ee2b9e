#include "wal/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
      {"abc", std::string("\0\0\0\3abc", 7)},
      {std::string(256, 'x'), std::string("\0\0\1\0", 4) + std::string(256, 'x')},
      {std::string(70000, 'y'), std::string("\0\1\x11\x70", 4) + std::string(70000, 'y')},
      {std::string("\0\xff\n", 3), std::string("\0\0\0\3\0\xff\n", 7)},
  };
  auto w = Open();
  std::string want;
  std::vector<std::string> records;
  for (const auto& c : cases) {
    ASSERT_TRUE(w->Append(c.record).ok());
    want += c.framed;
    records.push_back(c.record);
    EXPECT_EQ(bytes(), want) << "after appending " << c.record.size() << " bytes";
  }
  auto got = w->Replay();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, records);
  EXPECT_EQ(w->SizeBytes(), static_cast<int64_t>(want.size()));

  // A zero length is what a tail of zero bytes reads as, so it cannot be a record.
  auto empty = w->Append("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "wal: write length prefix: empty record");
  EXPECT_EQ(bytes(), want);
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
    ASSERT_TRUE(w->Append("one").ok());
    ASSERT_TRUE(w->Append("two").ok());
    ASSERT_FALSE(w->Close());
  }
  auto w = Open();
  ASSERT_TRUE(w->Append("three").ok());
  auto got = w->Replay();
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre("one", "two", "three"));
}

TEST_F(WALTest, CapDropsTheOldestRecordsDownToThreeQuartersOfIt) {
  constexpr int64_t kCap = 1 << 20;
  const std::string kb(1020, 'k');  // 1 KiB with its prefix
  struct Case {
    std::string name;
    int64_t mb;
    size_t append_size;
    size_t want_records;  // after the append
    int64_t want_dropped;
  };
  // 1000 records of 1 KiB each fill 1,024,000 bytes of the 1 MiB cap.
  const Case cases[] = {
      {"fits below the cap", 1, 24572, 1001, 0},
      {"one byte past the cap drops down to three quarters", 1, 24573, 744, 257},
      {"record larger than the cap stands alone", 1, kCap + 10, 1, 1000},
      {"negative cap means none", -1, 600000, 1001, 0},
      {"zero cap means none", 0, 600000, 1001, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    std::filesystem::remove(file() + ".head");
    auto w = Open(c.mb);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w->Append(kb).ok());
    auto last = w->Append(std::string(c.append_size, 'n'));
    ASSERT_TRUE(last.ok()) << last.error();
    auto got = w->Replay();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), c.want_records);
    EXPECT_EQ(got->back(), std::string(c.append_size, 'n'));
    EXPECT_EQ(w->Dropped(), c.want_dropped);
    // The oldest went: what is left is the newest, and the file holds just that.
    EXPECT_EQ(w->SizeBytes(), static_cast<int64_t>(4 + c.append_size + 1024 * (got->size() - 1)));
    if (c.mb > 0) {
      EXPECT_LE(w->SizeBytes(), std::max<int64_t>(kCap, 4 + c.append_size));
    }
    // Positions from before the drop stay meaningful: the new record settles, and so the
    // records in front of it are all that is left.
    ASSERT_FALSE(w->Settle(*last));
    EXPECT_EQ(w->Replay()->size(), c.want_records - 1);
  }
}

// At the cap the file is shortened by copying the records that stay. When that copy cannot be
// made, nothing is dropped: records go in past the cap, the copy is tried again only as the
// excess doubles, and at a quarter past the cap the file is emptied for the new record.
TEST_F(WALTest, CapWithoutACopyWritesPastItUpToAQuarterMore) {
  constexpr int64_t kCap = 1 << 20;
  constexpr int64_t kHardLimit = kCap + kCap / 4;
  const Op failing[] = {Op::kCreateExclusive, Op::kReplace};
  for (Op op : failing) {
    SCOPED_TRACE("failing op " + std::to_string(static_cast<int>(op)));
    std::filesystem::remove(file());
    std::filesystem::remove(file() + ".head");
    auto w = Open(1);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w->Append(std::string(1020, 'a')).ok());
    fs_.Fail(op, Errno(EIO));
    const int tries_before = fs_.Count(Op::kCreateExclusive);

    // 100 records of 2 KiB take the file about 180 KiB past the cap.
    for (int i = 0; i < 100; ++i) {
      auto r = w->Append(std::string(2048, 'b'));
      ASSERT_TRUE(r.ok()) << "append " << i << ": " << r.error();
    }
    EXPECT_EQ(w->SizeBytes(), 1024000 + 100 * 2052);
    EXPECT_EQ(w->Replay()->size(), 1100u);
    EXPECT_EQ(w->Dropped(), 0);
    // From a 64th of the cap past it, each try waits for the excess to double.
    EXPECT_LE(fs_.Count(Op::kCreateExclusive) - tries_before, 4);

    // On to the hard limit: there the file is emptied and the new record is all it holds.
    int appended = 0;
    while (w->Dropped() == 0) {
      ASSERT_LT(++appended, 100) << "never emptied";
      ASSERT_TRUE(w->Append(std::string(2048, 'c')).ok());
      EXPECT_LE(w->SizeBytes(), kHardLimit);
    }
    EXPECT_EQ(w->Dropped(), 1100 + appended - 1);
    EXPECT_THAT(*w->Replay(), ElementsAre(std::string(2048, 'c')));
    fs_.Heal();
  }
}

// A torn record, or zero bytes where a length should be (a file whose new length reached the
// disk before its data did, after a power cut), end the valid part of the log.
TEST_F(WALTest, NewCutsATornTailBack) {
  const std::string good = std::string("\0\0\0\2hi", 6) + std::string("\0\0\0\1x", 5);
  struct Case {
    std::string name;
    std::string tail;
  };
  const Case cases[] = {
      {"1 byte of length", std::string("\0", 1)},
      {"3 bytes of length", std::string("\0\0\0", 3)},
      {"inside data", std::string("\0\0\0\5abc", 7)},
      {"length far past the end", std::string("\xff\xff\xff\xf0xyz", 7)},
      {"4 KiB of zero bytes", std::string(4096, '\0')},
      {"zero length, then a record", std::string("\0\0\0\0\0\0\0\1y", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(good + c.tail);
    // Opening cuts it, and the next record is readable.
    auto w = Open();
    EXPECT_EQ(bytes(), good);
    ASSERT_TRUE(w->Append("next").ok());
    auto got = w->Replay();
    ASSERT_TRUE(got.ok());
    EXPECT_THAT(*got, ElementsAre("hi", "x", "next"));
  }
}

TEST_F(WALTest, FailedWriteIsCutBackSoLaterRecordsSurvive) {
  auto w = Open();
  ASSERT_TRUE(w->Append("first").ok());
  // The write gets part of the way, then the disk is full.
  fs_.FailWritePartway(Errno(ENOSPC), /*skip=*/0, /*times=*/1);
  auto r = w->Append("second record");
  fs_.Heal();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "wal: write data: no space left on device");
  EXPECT_EQ(w->SizeBytes(), 9);
  ASSERT_TRUE(w->Append("third").ok());
  auto got = w->Replay();
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre("first", "third"));
}

TEST_F(WALTest, TornTailThatCannotBeCutIsRetriedBeforeTheNextWrite) {
  auto w = Open();
  ASSERT_TRUE(w->Append("first").ok());
  // The write stops after 5 of its 10 bytes, and cutting them back fails too.
  fs_.FailWritePartway(Errno(EIO), /*skip=*/0, /*times=*/1);
  fs_.Fail(Op::kTruncate, Errno(EIO));
  EXPECT_FALSE(w->Append("second").ok());
  EXPECT_EQ(w->SizeBytes(), 9 + 5);  // the torn bytes are still there

  // Still failing: the record is refused rather than written after the torn bytes.
  const int writes = fs_.Count(Op::kWrite);
  EXPECT_EQ(w->Append("third").error().Message(), "wal: cut torn tail: input/output error");
  EXPECT_EQ(fs_.Count(Op::kWrite), writes) << "wrote after a torn tail";

  fs_.Heal();
  ASSERT_TRUE(w->Append("fourth").ok());
  auto got = w->Replay();
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre("first", "fourth"));
}

// Records settle in any order; the head moves over the settled front, reads pass over settled
// records, and the file is emptied once nothing in it is wanted.
TEST_F(WALTest, SettleInAnyOrder) {
  auto w = Open();
  std::vector<Position> at;
  for (const char* r : {"a", "bb", "ccc", "dddd"}) {
    auto p = w->Append(r);
    ASSERT_TRUE(p.ok());
    at.push_back(*p);
  }
  EXPECT_EQ(at[1], (Position{5, 11}));
  ASSERT_FALSE(w->Settle(at[2]));
  EXPECT_EQ(w->Head(), 0u);
  EXPECT_THAT(*w->Replay(), ElementsAre("a", "bb", "dddd"));
  ASSERT_FALSE(w->Settle(at[0]));
  EXPECT_EQ(w->Head(), at[1].start);
  auto from = w->ReadFrom(at[1].end);
  ASSERT_TRUE(from.ok());
  ASSERT_EQ(from->size(), 1u);
  EXPECT_EQ((*from)[0].pos, at[3]);
  EXPECT_EQ((*from)[0].data, "dddd");

  // Settling again, or a position before the head, changes nothing; a position past the end
  // is refused.
  ASSERT_FALSE(w->Settle(at[0]));
  EXPECT_TRUE(w->Settle(Position{at[3].end, at[3].end + 5}));
  EXPECT_EQ(w->PendingBytes(), static_cast<int64_t>(at[3].end - at[1].start));

  ASSERT_FALSE(w->Settle(at[3]));
  ASSERT_FALSE(w->Settle(at[1]));
  EXPECT_EQ(w->SizeBytes(), 0);
  EXPECT_EQ(w->PendingBytes(), 0);
  EXPECT_EQ(w->Head(), w->End());
  // Positions go on counting after the file was emptied.
  auto next = w->Append("e");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->start, at[3].end);
  EXPECT_EQ(bytes(), std::string("\0\0\0\1e", 5));
}

// The head survives a restart; a head file that does not fit the log is ignored, so every
// record is kept rather than some lost.
TEST_F(WALTest, HeadIsKeptAcrossRestartsAndCheckedAgainstTheFile) {
  {
    auto w = Open();
    Position first = *w->Append("one");
    ASSERT_TRUE(w->Append("two").ok());
    ASSERT_TRUE(w->Append("three").ok());
    ASSERT_FALSE(w->Settle(first));
    ASSERT_FALSE(w->Close());
  }
  EXPECT_THAT(*Open()->Replay(), ElementsAre("two", "three"));

  auto write_head = [&](uint64_t v) {
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (56 - 8 * i));
    std::ofstream(file() + ".head", std::ios::binary) << b;
  };
  struct Case {
    std::string name;
    std::string head;  // empty: write none
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"record boundary", "7", {"two", "three"}},
      {"end of the file", "23", {}},
      {"inside a record", "9", {"one", "two", "three"}},
      {"past the end", "4096", {"one", "two", "three"}},
      {"short head file", "short", {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(std::string("\0\0\0\3one\0\0\0\3two\0\0\0\5three", 23));
    if (c.head == "short") {
      std::ofstream(file() + ".head", std::ios::binary) << "abc";
    } else {
      write_head(std::stoull(c.head));
    }
    auto w = Open();
    auto got = w->Replay();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

// The file is emptied once every record is settled, and records appended after that start at
// offset 0 again. A head left behind from before would then skip them at the next start, so a
// head that cannot be written goes: a short or missing head file means every record is sent
// again. When the head file cannot even be removed, the file is not emptied.
TEST_F(WALTest, HeadThatCannotBeWrittenNeverSkipsLaterRecords) {
  struct Case {
    std::string name;
    std::function<void(FaultyFileSystem&)> faults;  // for the settle that empties the file
    std::vector<std::string> want;                  // after the restart
  };
  const Case cases[] = {
      {"write fails", [](auto& fs) { fs.Fail(Op::kWrite, Errno(EIO), 0, 1); }, {"C", "D"}},
      {"write stops halfway",
       [](auto& fs) { fs.FailWritePartway(Errno(ENOSPC), 0, 1); },
       {"C", "D"}},
      {"write and shortening fail",
       [](auto& fs) {
         fs.Fail(Op::kWrite, Errno(EIO), 0, 1);
         fs.Fail(Op::kTruncate, Errno(EIO), 0, 1);
       },
       {"C", "D"}},
      {"head file can be neither written, shortened nor removed",
       [](auto& fs) {
         fs.Fail(Op::kWrite, Errno(EIO), 0, 1);
         fs.Fail(Op::kTruncate, Errno(EIO), 0, 1);
         fs.Fail(Op::kRemove, Errno(EACCES), 0, 1);
       },
       {"B", "C", "D"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    std::filesystem::remove(file() + ".head");
    auto w = Open();
    Position a = *w->Append("A");
    Position b = *w->Append("B");
    ASSERT_FALSE(w->Settle(a));  // the head file now says 5
    c.faults(fs_);
    (void)w->Settle(b);  // may report the head; what counts is what the next start reads
    fs_.Heal();
    ASSERT_TRUE(w->Append("C").ok());
    ASSERT_TRUE(w->Append("D").ok());
    w.reset();  // gone without a word, as in a crash
    auto got = Open()->Replay();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

// A head file that cannot be opened is removed, so that an old one cannot come back later.
TEST_F(WALTest, HeadFileThatCannotBeOpenedIsRemoved) {
  {
    auto w = Open();
    Position a = *w->Append("A");
    ASSERT_TRUE(w->Append("B").ok());
    ASSERT_FALSE(w->Settle(a));
  }
  // The log opens, its head file does not.
  fs_.Fail(Op::kOpenReadWrite, Errno(EMFILE), /*skip=*/1);
  auto w = Open();
  fs_.Heal();
  EXPECT_FALSE(std::filesystem::exists(file() + ".head"));
  auto left = w->ReadFrom(0);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 2u);
  for (const Record& r : *left) (void)w->Settle(r.pos);
  ASSERT_TRUE(w->Append("C").ok());
  ASSERT_TRUE(w->Append("D").ok());
  w.reset();
  EXPECT_THAT(*Open()->Replay(), ElementsAre("C", "D"));
}

// Once the settled front is large, the rest moves to a new file; positions handed out before
// stay valid, and a compaction that cannot replace the file leaves everything in place.
TEST_F(WALTest, CompactionKeepsPositionsAndRecords) {
  auto w = Open();
  const std::string kb(1020, 'x');
  std::vector<Position> at;
  for (int i = 0; i < 1100; ++i) at.push_back(*w->Append(kb + std::to_string(i)));

  // A replacement that fails: the log stays as it was and is read the same.
  fs_.Fail(Op::kReplace, Errno(EACCES));
  std::vector<std::string> errors;
  for (int i = 0; i < 1030; ++i) {
    if (base::Error err = w->Settle(at[i])) errors.push_back(err.Message());
  }
  fs_.Heal();
  EXPECT_THAT(errors, ElementsAre("wal: compact: replace: permission denied"));
  auto before = w->Replay();
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before->size(), 70u);
  EXPECT_EQ(before->front(), kb + "1030");
  EXPECT_GT(w->SizeBytes(), 1 << 20);

  // No new try on every settle: the next waits until the dead front has doubled.
  const int creates = fs_.Count(Op::kCreateExclusive);
  for (int i = 1030; i < 1090; ++i) ASSERT_FALSE(w->Settle(at[i]));
  EXPECT_EQ(fs_.Count(Op::kCreateExclusive), creates);
  ASSERT_FALSE(w->Close());
  w = Open();  // the head file says where the wanted records begin
  auto again = w->Replay();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 10u);
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
}

TEST_F(WALTest, CompactionShrinksTheFileAndOldPositionsStillSettle) {
  auto w = Open();
  const std::string kb(1020, 'x');
  std::vector<Position> at;
  for (int i = 0; i < 1100; ++i) at.push_back(*w->Append(kb));
  for (int i = 0; i < 1024; ++i) ASSERT_FALSE(w->Settle(at[i]));
  EXPECT_EQ(w->SizeBytes(), 76 * 1024);
  EXPECT_EQ(w->Head(), at[1024].start);
  // A record read by its old position, and settled by it.
  auto r = w->ReadFrom(at[1099].start);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].pos, at[1099]);
  ASSERT_FALSE(w->Settle(at[1099]));
  auto next = w->Append("z");
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->start, at[1099].end);
  EXPECT_EQ(w->Replay()->size(), 76u);
}

}  // namespace
}  // namespace zelqora::wal
