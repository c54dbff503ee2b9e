/*
 * Feeds fixed text to the two parsers and compares the names, counters and flag words they give
 * back. The last test instead runs Interfaces and NetIO on the live machine, so it needs /proc and
 * /sys mounted and an interface called lo. Its figures vary by host, which is why it checks only
 * the loopback flag and that some counters exist.
 */
#include "platform/linux/net.h"

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

TEST(ParseNetDev, CountersHeadersAndGarbage) {
  const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:    3507      33    0    0    0     0          0         0     3507      33    0 "
      "   0    0     0       0          0\n"
      "  eth0: 189125013    3923    2    0    0     0          0         0   136885    1959    5 "
      "   0    0     0       0          0\n"
      "  bad0: 1 2 3\n"                                   // too few counters
      "  bad1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x\n"   // not a number
      "      : 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"  // no name
      "no colon at all\n"
      "wg\xff: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16";  // last line, no newline
  auto v = procfs::ParseNetDev(text);
  // lo, eth0 and the wg line survive; both headers and the four malformed lines are dropped
  // without ending the parse.
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].name, "lo");
  EXPECT_EQ(v[1].name, "eth0");
  EXPECT_EQ(v[1].bytes_recv, 189125013u);
  EXPECT_EQ(v[1].packets_recv, 3923u);
  EXPECT_EQ(v[1].errin, 2u);
  EXPECT_EQ(v[1].bytes_sent, 136885u);
  EXPECT_EQ(v[1].packets_sent, 1959u);
  EXPECT_EQ(v[1].errout, 5u);
  // Byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(v[2].name, "wg\xEF\xBF\xBD");
  // This line counts 1 to 16, so a 9 proves that bytes_sent comes from index 8.
  EXPECT_EQ(v[2].bytes_sent, 9u);
}

TEST(ParseIfFlags, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> want;
  } cases[] = {
      {"0x9\n", true, {"up", "loopback"}},
      {"0x1003\n", true, {"up", "broadcast", "multicast"}},
      {"0x1099", true, {"up", "loopback", "pointtopoint", "multicast"}},  // 0x80 not a word
      {"0x0\n", true, {}},
      {"zz\n", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    // A new vector for each case: rejected texts leave it untouched, so it must match an empty
    // want.
    std::vector<std::string> words;
    EXPECT_EQ(procfs::ParseIfFlags(c.text, &words), c.ok) << c.text;
    EXPECT_EQ(words, c.want) << c.text;
  }
}

TEST(Interfaces, LoopbackCarriesItsFlag) {
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error();
  bool found = false;
  for (const auto& i : *ifs) {
    if (i.name != "lo") continue;
    found = true;
    EXPECT_NE(std::find(i.flags.begin(), i.flags.end(), "loopback"), i.flags.end());
  }
  EXPECT_TRUE(found);
  auto io = NetIO();
  ASSERT_TRUE(io.ok()) << io.error();
  EXPECT_FALSE(io->empty());
}

}  // namespace
}  // namespace zelqora::platform
