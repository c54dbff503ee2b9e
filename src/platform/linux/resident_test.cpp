/*
 * Checks the mapping filter against a fixed maps text, then runs the real release on the test
 * process itself. The fixture mixes the agent's ranges with near misses: a writable range, an
 * anonymous one, other files, a longer file name, a junk line and a range that ends before it
 * starts.
 */
#include "platform/linux/resident.h"

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

TEST(ReadOnlyMappingsOf, TakesTheProgramsReadOnlyMappingsOnly) {
  constexpr std::string_view kMaps =
      "55b89c391000-55b89c472000 r--p 00000000 fe:00 5539110    /usr/bin/zelqora-agent\n"
      "55b89c472000-55b89ce2f000 r-xp 000e1000 fe:00 5539110    /usr/bin/zelqora-agent\n"
      "55b89d205000-55b89d212000 rw-p 00e74000 fe:00 5539110    /usr/bin/zelqora-agent\n"
      "55b89d212000-55b89d225000 rw-p 00000000 00:00 0 \n"
      "7ff45ef59000-7ff45f0af000 r-xp 00026000 fe:00 332835     "
      "/usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7ff45f000000-7ff45f001000 r--p 00000000 fe:00 1          /usr/bin/zelqora-agent.old\n"
      "7ff460000000-7ff460002000 r--p 00000000 fe:00 2          /opt/my agent/zelqora-agent\n"
      "garbage line\n"
      "7ff470000000-7ff460000000 r--p 00000000 fe:00 5539110    /usr/bin/zelqora-agent";
  // Only the first two lines qualify. The last line has the right path and no line feed, so it is
  // read, but its end lies below its start.
  auto got = ReadOnlyMappingsOf(kMaps, "/usr/bin/zelqora-agent");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, 0x55b89c391000u);
  // The expected size is end minus start, here 0xe1000 bytes.
  EXPECT_EQ(got[0].size, 0x55b89c472000u - 0x55b89c391000u);
  EXPECT_EQ(got[1].start, 0x55b89c472000u);
  EXPECT_EQ(got[1].size, 0x55b89ce2f000u - 0x55b89c472000u);

  // A path with a blank in it is matched whole.
  auto spaced = ReadOnlyMappingsOf(kMaps, "/opt/my agent/zelqora-agent");
  ASSERT_EQ(spaced.size(), 1u);
  EXPECT_EQ(spaced[0].size, 0x2000u);
  // The part of a path before its blank is not a match.
  EXPECT_TRUE(ReadOnlyMappingsOf(kMaps, "/opt/my").empty());
}

// This test program's own mappings: at least its code is found and advised.
TEST(ReleaseProgramPages, AdvisesThisProgramsMappings) {
  auto advised = ReleaseProgramPages();
  ASSERT_TRUE(advised.ok()) << advised.error();
  // The number of mappings depends on how the program was linked, so only a lower bound is
  // checked.
  EXPECT_GE(*advised, 1u);
}

}  // namespace
}  // namespace zelqora::platform
