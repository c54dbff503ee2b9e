#include "platform/linux/procfs.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace zelqora::platform::procfs {
namespace {

TEST(ProcStat, ReadsTheAggregateLineOnly) {
  const char* text =
      "cpu  100 20 30 400 50 6 7 8 0 0\n"
      "cpu0 1 2 3 4 5 6 7 8 0 0\n"
      "intr 12345\n";
  // At 100 ticks per second the 20 nice ticks become 0.2 s; reading the cpu0 line by mistake would
  // give 0.02.
  auto t = ParseProcStatCPU(text, 100);
  ASSERT_TRUE(t.has_value());
  EXPECT_DOUBLE_EQ(t->user, 1.0);
  EXPECT_DOUBLE_EQ(t->nice, 0.2);
  EXPECT_DOUBLE_EQ(t->system, 0.3);
  EXPECT_DOUBLE_EQ(t->idle, 4.0);
  EXPECT_DOUBLE_EQ(t->iowait, 0.5);
  EXPECT_DOUBLE_EQ(t->steal, 0.08);
  // Old kernels with only four columns read the rest as 0; garbage gives nothing.
  auto old = ParseProcStatCPU("cpu 1 2 3 4\n", 1);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->iowait, 0);
  // Four columns are enough but two are not, and "cpu0" must not pass for "cpu".
  for (const char* bad : {"", "cpu0 1 2 3 4\n", "cpu  x y z w\n", "cpu 1 2\n", "\n\n\n"}) {
    EXPECT_FALSE(ParseProcStatCPU(bad, 100).has_value()) << bad;
  }
}

TEST(Meminfo, ParsesKilobytesAndSkipsJunk) {
  auto m = ParseMeminfo(
      "MemTotal:       16000 kB\n"
      "MemFree:         1000 kB\n"
      "garbage line without colon\n"
      "MemAvailable:    8000 kB\n"
      "Buffers: notanumber kB\n"
      "SwapTotal:       2048 kB\n"
      "SwapFree:        1024 kB\n");
  EXPECT_EQ(m.mem_total, 16000u * 1024);
  EXPECT_EQ(m.mem_available, 8000u * 1024);
  EXPECT_TRUE(m.has_available);
  // The unreadable number leaves 0 behind, and the lines after it are still parsed.
  EXPECT_EQ(m.buffers, 0u);
  EXPECT_EQ(m.swap_free, 1024u * 1024);
}

TEST(Uptime, WholeSeconds) {
  // The fraction is cut off, not rounded: 12345.67 gives 12345.
  EXPECT_EQ(ParseUptime("12345.67 54321.00\n"), 12345u);
  EXPECT_EQ(ParseUptime("7\n"), 7u);
  EXPECT_FALSE(ParseUptime("").has_value());
  EXPECT_FALSE(ParseUptime("abc").has_value());
}

// One buffer serves files longer than its first size and, after them, shorter ones: each read
// leaves exactly that file's text; a missing file leaves it empty with the error.
TEST(ReadProcFileInto, ReusesTheBufferAndKeepsOnlyTheLastFile) {
  char dir[] = "/tmp/procfs_test.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string long_path = std::string(dir) + "/long",
                    short_path = std::string(dir) + "/short";
  std::string long_text(5000, 'x');
  long_text[4999] = '\n';
  std::ofstream(long_path) << long_text;
  std::ofstream(short_path) << "12 (a) S\n";

  std::string buf;
  ASSERT_FALSE(ReadProcFileInto(long_path.c_str(), buf));
  EXPECT_EQ(buf, long_text);
  ASSERT_FALSE(ReadProcFileInto(short_path.c_str(), buf));
  EXPECT_EQ(buf, "12 (a) S\n");
  EXPECT_TRUE(ReadProcFileInto((std::string(dir) + "/missing").c_str(), buf));
  EXPECT_TRUE(buf.empty());
  // A /proc file reports size 0 and is read to its end all the same.
  ASSERT_FALSE(ReadProcFileInto("/proc/self/stat", buf));
  EXPECT_EQ(buf.substr(0, buf.find(' ')), std::to_string(::getpid()));

  std::remove(long_path.c_str());
  std::remove(short_path.c_str());
  ::rmdir(dir);
}

TEST(PIDPath, Table) {
  struct Case {
    int32_t pid;
    const char* leaf;
    const char* want;
  } cases[] = {
      {1, "stat", "/proc/1/stat"},
      {2147483647, "cmdline", "/proc/2147483647/cmdline"},
      {-1, "exe", "/proc/-1/exe"},
  };
  for (const auto& c : cases) {
    char buf[40];
    EXPECT_STREQ(PIDPath(buf, c.pid, c.leaf), c.want);
  }
  // A leaf longer than the room left is cut, never written past the buffer.
  char small[32];
  EXPECT_STREQ(PIDPath(small, 2147483647, "a_very_long_leaf_name"),
               "/proc/2147483647/a_very_long_le");
}

}  // namespace
}  // namespace zelqora::platform::procfs
