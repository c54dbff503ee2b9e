// The write-ahead log and the registration state file on Windows: the portable code of both
// on the Windows file system (src/platform/windows/fs.cpp) over the Windows file layer.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs_test_util.h"
#include "platform/windows/files.h"
#include "platform/windows/wide.h"
#include "platform/windows/wine_test_util.h"
#include "platform/windows/winerror.h"
#include "registration/state.h"
#include "wal/wal.h"

namespace zelqora::wintest {
namespace {

using platform::Narrow;
using platform::Widen;

class DurableFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    ASSERT_GT(n, 0u);
    root_ = Narrow(std::wstring_view(tmp, n)) + "zelqora durable " +
            std::to_string(GetCurrentProcessId());
    // A data root with a blank and letters outside ASCII, as user folders have.
    dir_ = root_ + "\\Zelqora \xc3\xa9t\xc3\xa9";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(Widen(root_)), ec);
  }

  std::string root_, dir_;
};

std::vector<std::string> Replay(wal::WAL& w) {
  auto r = w.Replay();
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::vector<std::string>{};
}

using Records = std::vector<std::string>;

TEST_F(DurableFilesTest, WriteAheadLogAppendReplayReopen) {
  const std::string wal_dir = dir_ + "\\wal";
  auto w = wal::New(wal_dir, 100);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  for (const char* rec : {"first", "second", "third"}) ASSERT_TRUE((*w)->Append(rec).ok());
  EXPECT_EQ(Replay(**w), (Records{"first", "second", "third"}));
  EXPECT_EQ((*w)->SizeBytes(), 3 * 4 + 5 + 6 + 5);
  ASSERT_TRUE((*w)->Append("fourth").ok());
  EXPECT_EQ(Replay(**w), (Records{"first", "second", "third", "fourth"}));
  ASSERT_FALSE((*w)->Close());

  // A torn record at the end (a length that promises more than follows) is cut off when the
  // log opens again, and what is appended next reads back.
  auto h = platform::OpenAppend(wal_dir + "\\metrics.wal");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_FALSE(platform::WriteAll(*h, std::string("\0\0\0\x64"
                                                  "abc",
                                                  7)));
  ASSERT_FALSE(platform::Close(*h));
  auto again = wal::New(wal_dir, 100);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_TRUE((*again)->Append("fifth").ok());
  EXPECT_EQ(Replay(**again), (Records{"first", "second", "third", "fourth", "fifth"}));
  ASSERT_FALSE((*again)->Close());
}

// Settled records leave the log: the head file is kept across a restart, the file is emptied
// once nothing in it is wanted, and a large settled front is cut off by copying the rest to a
// new file that replaces the log (its handles closed first: Windows refuses to replace an open
// file).
TEST_F(DurableFilesTest, WriteAheadLogSettlesCompactsAndKeepsItsHead) {
  const std::string wal_dir = dir_ + "\\wal";
  std::vector<wal::Position> at;
  {
    auto w = wal::New(wal_dir, 100);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    const std::string kb(1020, 'k');
    for (int i = 0; i < 1100; ++i) at.push_back(*(*w)->Append(kb + std::to_string(i)));
    for (int i = 0; i < 1090; ++i) {
      base::Error err = (*w)->Settle(at[i]);
      ASSERT_FALSE(err) << err.Message();
    }
    EXPECT_LT((*w)->SizeBytes(), 100 * 1024);  // compacted from 1.1 MB
    EXPECT_EQ(Replay(**w).size(), 10u);
    ASSERT_FALSE((*w)->Close());
  }
  auto w = wal::New(wal_dir, 100);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto left = Replay(**w);
  ASSERT_EQ(left.size(), 10u);
  EXPECT_EQ(left.front(), std::string(1020, 'k') + "1090");
  auto rest = (*w)->ReadFrom(0);
  ASSERT_TRUE(rest.ok());
  for (const auto& r : *rest) ASSERT_FALSE((*w)->Settle(r.pos));
  EXPECT_EQ((*w)->SizeBytes(), 0);
  EXPECT_TRUE(Replay(**w).empty());
  ASSERT_FALSE((*w)->Close());
}

// A head file that cannot be written is shortened, or removed (its handle closed first, as
// Windows wants), so records written after the log was emptied are all found after a restart.
TEST_F(DurableFilesTest, WriteAheadLogHeadThatCannotBeWrittenGoes) {
  using Op = platform::FaultyFileSystem::Op;
  const base::Error eio = base::Error::New("injected");
  struct Case {
    const char* name;
    bool truncate_fails;
  };
  for (const Case& c : {Case{"shortened", false}, Case{"removed", true}}) {
    SCOPED_TRACE(c.name);
    const std::string wal_dir = dir_ + "\\wal-" + c.name;
    platform::FaultyFileSystem fs;
    {
      auto w = wal::New(wal_dir, 100, fs);
      ASSERT_TRUE(w.ok()) << w.error().Message();
      wal::Position a = *(*w)->Append("A");
      wal::Position b = *(*w)->Append("B");
      ASSERT_FALSE((*w)->Settle(a));
      fs.Fail(Op::kWrite, eio, 0, 1);
      if (c.truncate_fails) fs.Fail(Op::kTruncate, eio, 0, 1);
      (void)(*w)->Settle(b);  // reports the head; the restart below is what counts
      fs.Heal();
      ASSERT_TRUE((*w)->Append("C").ok());
      ASSERT_TRUE((*w)->Append("D").ok());
    }
    auto w = wal::New(wal_dir, 100);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    EXPECT_EQ(Replay(**w), (Records{"C", "D"}));
    ASSERT_FALSE((*w)->Close());
  }
}

TEST_F(DurableFilesTest, StateFileSavedAtomicallyAndLoaded) {
  ASSERT_FALSE(platform::MakeDirs(dir_));
  const std::string path = dir_ + "\\state.json";
  registration::State st{
      "agent-1", "vm-1", "org-1", "eu-west", "refresh-\xc3\xa9", "", "2025-03-14T09:26:53Z"};
  base::Error err = st.Save(path);
  ASSERT_FALSE(err) << err.Message();
  auto back = registration::LoadState(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, st);

  // Saved again over the existing file; no temporary file stays behind.
  st.collector_endpoint = "collector.example:443";
  ASSERT_FALSE(st.Save(path));
  EXPECT_EQ(*registration::LoadState(path), st);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(Widen(dir_)))) {
    ++files;
    EXPECT_EQ(e.path().filename().wstring(), L"state.json");
  }
  EXPECT_EQ(files, 1);

  // A missing file reads as "file does not exist" through the layers.
  auto missing = registration::LoadState(dir_ + "\\nothing.json");
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist())) << missing.error().Message();
}

}  // namespace
}  // namespace zelqora::wintest
