// The write-ahead log and the registration state file on Windows: the portable code of both
// on the Windows file system (src/platform/windows/fs.cpp) over the Windows file layer.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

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
  for (const char* rec : {"first", "second", "third"}) ASSERT_FALSE((*w)->Append(rec));
  // Replay reads through its own handle while the append handle stays open.
  EXPECT_EQ(Replay(**w), (Records{"first", "second", "third"}));
  EXPECT_EQ((*w)->SizeBytes(), 3 * 4 + 5 + 6 + 5);
  ASSERT_FALSE((*w)->Append("fourth"));
  EXPECT_EQ(Replay(**w), (Records{"first", "second", "third", "fourth"}));
  ASSERT_FALSE((*w)->Close());

  // A torn record at the end (a length that promises more than follows) is cut off when the
  // log opens again, and what is appended next reads back.
  auto h = platform::OpenAppend(wal_dir + "\\metrics.wal");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_FALSE(platform::WriteAll(*h, std::string("\0\0\0\x64"
                                                  "abc",
                                                  7)));
  platform::Close(*h);
  auto again = wal::New(wal_dir, 100);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_FALSE((*again)->Append("fifth"));
  EXPECT_EQ(Replay(**again), (Records{"first", "second", "third", "fourth", "fifth"}));

  ASSERT_FALSE((*again)->Truncate());
  EXPECT_EQ(Replay(**again), Records{});
  EXPECT_EQ((*again)->SizeBytes(), 0);
  ASSERT_FALSE((*again)->Append("after truncate"));
  EXPECT_EQ(Replay(**again), Records{"after truncate"});
  ASSERT_FALSE((*again)->Close());
}

TEST_F(DurableFilesTest, WriteAheadLogConsumesWhatAReaderSaw) {
  auto w = wal::New(dir_ + "\\wal", 100);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_FALSE((*w)->Append("a"));
  ASSERT_FALSE((*w)->Append("b"));
  auto snap = (*w)->ReplaySnapshot();
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  ASSERT_FALSE((*w)->Append("c"));
  // The records after the snapshot are copied to a new file that replaces the log while its
  // append handle is open.
  base::Error err = (*w)->Consume(*snap);
  if (err && RunningUnderWine() && platform::WinErrorCodeOf(err) == ERROR_ACCESS_DENIED) {
    NoteSkipped("the log's partial removal (" + err.Message() +
                "): Wine refuses to replace a file its own handle holds open");
  } else {
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Replay(**w), Records{"c"});
    ASSERT_FALSE((*w)->Append("d"));
    EXPECT_EQ(Replay(**w), (Records{"c", "d"}));
  }

  // A snapshot of everything empties the log.
  auto all = (*w)->ReplaySnapshot();
  ASSERT_TRUE(all.ok());
  ASSERT_FALSE((*w)->Consume(*all));
  EXPECT_EQ(Replay(**w), Records{});
  ASSERT_FALSE((*w)->Close());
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
