// Two readers (the agent loop's drain and the stream client's replay) each replay the log,
// resend, and remove exactly what they saw. Whatever the interleaving, no record may be lost and
// none removed twice.

#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs_test_util.h"
#include "wal/wal.h"
#include "wal/wal_test_util.h"

namespace zelqora::wal {
namespace {

// "r7" for the record of sequence 7; big records carry padding after a dot.
std::string NameOf(const std::string& rec) { return rec.substr(0, rec.find('.')); }

std::vector<std::string> Names(const std::vector<std::string>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(NameOf(r));
  return out;
}

// Steps: "a" appends the next record r1, r2, ...; "D" appends one that fills the whole cap, so
// it drops everything before it and is itself dropped by the next append; "A"/"B" take a
// snapshot for that reader; "cA"/"cB" consume that reader's last snapshot, "c2A" only its first
// two records (a reader that resent part of what it saw); "T" truncates.
struct Script {
  std::string steps;
  std::vector<std::string> want;
};

class ConsumeTest : public ::testing::TestWithParam<Script> {};

TEST_P(ConsumeTest, RemovesExactlyWhatWasSeen) {
  TempDir dir;
  constexpr int64_t kCapMB = 1;
  auto opened = New(dir.path(), kCapMB);
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<WAL> w = *opened;
  std::map<std::string, agent::WALSnapshot> snaps;
  int seq = 0;
  std::istringstream in(GetParam().steps);
  for (std::string step; in >> step;) {
    SCOPED_TRACE("step " + step);
    if (step == "a") {
      ASSERT_FALSE(w->Append("r" + std::to_string(++seq)));
    } else if (step == "D") {
      std::string big = "r" + std::to_string(++seq) + ".";
      big.resize((kCapMB << 20) - 4, 'p');
      ASSERT_FALSE(w->Append(big));
    } else if (step == "A" || step == "B") {
      auto s = w->ReplaySnapshot();
      ASSERT_TRUE(s.ok()) << s.error();
      snaps[step] = *s;
    } else if (step == "cA" || step == "cB") {
      ASSERT_FALSE(w->Consume(snaps[step.substr(1)]));
    } else if (step.size() == 3 && step[0] == 'c' && std::isdigit(step[1])) {
      ASSERT_FALSE(w->Consume(agent::FirstRecords(snaps[step.substr(2)], step[1] - '0')));
    } else if (step == "T") {
      ASSERT_FALSE(w->Truncate());
    } else {
      FAIL() << "unknown step";
    }
  }
  auto got = w->Replay();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(Names(*got), GetParam().want);
  // The file on disk says the same to a fresh process, and appends still land after it.
  ASSERT_FALSE(w->Close());
  auto fresh = New(dir.path(), 0);
  ASSERT_TRUE(fresh.ok());
  ASSERT_FALSE((*fresh)->Append("last"));
  auto disk = (*fresh)->Replay();
  ASSERT_TRUE(disk.ok());
  std::vector<std::string> want = GetParam().want;
  want.push_back("last");
  EXPECT_EQ(Names(*disk), want);
}

INSTANTIATE_TEST_SUITE_P(
    Interleavings, ConsumeTest,
    ::testing::Values(Script{"a a A cA", {}}, Script{"a a A a cA", {"r3"}},
                      Script{"A a cA", {"r1"}},           // empty snapshot removes nothing
                      Script{"a A cA cA", {}},            // same snapshot twice
                      Script{"a A cA a cA", {"r2"}},      // stale snapshot after refill
                      Script{"a a A B a cA cB", {"r3"}},  // both saw the same
                      Script{"a A a B cB cA", {}},        // wider one first
                      Script{"a A a B cB a cA", {"r3"}},  // narrower one after refill
                      Script{"a A a B cA a cB", {"r3"}},  // narrower first, refill between
                      Script{"a a A a B a cA a cB a", {"r4", "r5", "r6"}},
                      Script{"a A a B a cA cB cA cB", {"r3"}}, Script{"a A cA a B a A cB cA", {}},
                      Script{"a A T a cA", {"r2"}},  // truncated behind the reader
                      Script{"a A T cA a", {"r2"}}, Script{"a A a T a B cA cB a", {"r4"}},
                      Script{"a a A a D cA", {"r4"}},   // cap dropped what A saw
                      Script{"a A a D a B cA cB", {}},  // r4 dropped D; B saw r4
                      Script{"a A a D a cA", {"r4"}},
                      Script{"a a A B cA a a cB a", {"r3", "r4", "r5"}},
                      Script{"a a a A c2A", {"r3"}},  // the first records only
                      Script{"a a A c0A", {"r1", "r2"}},
                      Script{"a a A c1A a c2A", {"r3"}},  // a longer prefix later
                      Script{"a a A a B c1B c2A", {"r3"}},
                      Script{"a a A T a c1A", {"r3"}},  // truncated behind the reader
                      Script{"a a A a D c2A", {"r4"}}));

// Several readers and a writer on real threads. Each snapshot must be a gap-free run of
// sequence numbers (a gap is a record removed without being seen), runs never go back past what
// was removed, and at the end every record was either seen by a consumed snapshot or is still in
// the log, in order.
TEST(ConsumeThreads, ConcurrentReadersNeverLoseOrDoubleRemove) {
  TempDir dir;
  auto opened = New(dir.path(), 0);
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<WAL> w = *opened;
  constexpr int kRecords = 3000;
  std::atomic<bool> writer_done{false};
  std::atomic<int> gaps{0}, errors{0};
  std::vector<std::vector<bool>> seen_by(3, std::vector<bool>(kRecords + 1, false));

  auto seq_of = [](const std::string& r) { return std::stoi(r.substr(1)); };
  std::thread writer([&] {
    for (int i = 1; i <= kRecords; ++i) {
      if (w->Append("r" + std::to_string(i))) errors++;
    }
    writer_done = true;
  });
  auto reader = [&](int id) {
    int last_start = 0;
    while (true) {
      bool finished = writer_done.load();
      auto s = w->ReplaySnapshot();
      if (!s.ok()) {
        errors++;
        return;
      }
      int prev = -1;
      for (const auto& r : s->records) {
        int q = seq_of(r);
        if (prev != -1 && q != prev + 1) gaps++;
        prev = q;
      }
      if (!s->records.empty()) {
        int first = seq_of(s->records.front());
        if (first < last_start) gaps++;  // something removed came back
        last_start = first;
        for (const auto& r : s->records) seen_by[id][seq_of(r)] = true;
      }
      // Readers sometimes hold their snapshot while the others move on.
      if ((id + s->records.size()) % 3 == 0) std::this_thread::yield();
      if (w->Consume(*s)) errors++;
      if (finished && s->records.empty()) return;
    }
  };
  std::thread a(reader, 0), b(reader, 1), c(reader, 2);
  writer.join();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(gaps.load(), 0);
  auto rest = w->Replay();
  ASSERT_TRUE(rest.ok());
  EXPECT_TRUE(rest->empty());
  int unseen = 0;
  for (int i = 1; i <= kRecords; ++i) {
    if (!seen_by[0][i] && !seen_by[1][i] && !seen_by[2][i]) ++unseen;
  }
  EXPECT_EQ(unseen, 0) << "records removed without any reader seeing them";
}

TEST(Consume, RejectsSnapshotOfAnotherLog) {
  TempDir d1, d2;
  auto w1 = New(d1.path(), 0);
  auto w2 = New(d2.path(), 0);
  ASSERT_TRUE(w1.ok() && w2.ok());
  ASSERT_FALSE((*w1)->Append("x"));
  ASSERT_FALSE((*w2)->Append("y"));
  auto s = (*w1)->ReplaySnapshot();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*w2)->Consume(*s).Message(), "wal: consume: snapshot from another log");
  auto rest = (*w2)->Replay();
  ASSERT_TRUE(rest.ok());
  EXPECT_THAT(*rest, ::testing::ElementsAre("y"));
}

// When the survivors cannot be moved, whichever step fails, the log stays as it was: nothing is
// removed, nothing is lost, no temporary file stays behind, and a later consume of the same
// snapshot still works.
TEST(Consume, FailedRewriteLeavesLogIntact) {
  using Op = platform::FaultyFileSystem::Op;
  struct Case {
    Op op;
    int err;
    std::string want;
  };
  const Case cases[] = {
      {Op::kCreateExclusive, EACCES, "wal: consume: create temp: permission denied"},
      {Op::kReadAt, EIO, "wal: consume: read: input/output error"},
      {Op::kWrite, ENOSPC, "wal: consume: write temp: no space left on device"},
      {Op::kSync, EIO, "wal: consume: sync temp: input/output error"},
      {Op::kReplace, EACCES, "wal: consume: replace: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir dir;
    platform::FaultyFileSystem fs;
    auto w = New(dir.path(), 0, fs);
    ASSERT_TRUE(w.ok());
    ASSERT_FALSE((*w)->Append("seen"));
    auto s = (*w)->ReplaySnapshot();
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*w)->Append("later"));
    fs.Fail(c.op, base::Error::FromErrno(c.err));
    EXPECT_EQ((*w)->Consume(*s).Message(), c.want);
    fs.Heal();
    auto all = (*w)->Replay();
    ASSERT_TRUE(all.ok());
    EXPECT_THAT(*all, ::testing::ElementsAre("seen", "later"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/metrics.wal.tmp"));
    ASSERT_FALSE((*w)->Consume(*s));
    ASSERT_FALSE((*w)->Append("after"));
    all = (*w)->Replay();
    ASSERT_TRUE(all.ok());
    EXPECT_THAT(*all, ::testing::ElementsAre("later", "after"));
  }
}

}  // namespace
}  // namespace zelqora::wal
