/*
 * Runs AppendCapped through a table of cases at and around the cap, then checks that a flag
 * already set survives an append that fits.
 */
#include "platform/exec.h"

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

TEST(AppendCapped, KeepsUpToTheCapAndFlagsWhatDidNotFit) {
  struct Case {
    const char* what;
    std::string before, data;
    size_t cap;
    std::string want;
    bool truncated;
  } cases[] = {
      {"fits", "ab", "cd", 4, "abcd", false},
      {"one byte over", "ab", "cde", 4, "abcd", true},
      {"already full", "abcd", "e", 4, "abcd", true},
      {"nothing to add at the cap", "abcd", "", 4, "abcd", false},
      {"zero cap", "", "x", 0, "", true},
      {"empty into empty", "", "", 0, "", false},
  };
  for (const auto& c : cases) {
    std::string to = c.before;
    bool truncated = false;
    // The flag starts cleared for each case. For "one byte over", room is 4 - 2 = 2, so "cd" is
    // kept and "e" sets the flag.
    AppendCapped(to, c.data, c.cap, truncated);
    EXPECT_EQ(to, c.want) << c.what;
    EXPECT_EQ(truncated, c.truncated) << c.what;
  }
  // Once set the flag stays set, whatever fits later.
  std::string to;
  bool truncated = true;
  AppendCapped(to, "x", 10, truncated);
  EXPECT_EQ(to, "x");
  EXPECT_TRUE(truncated);
}

}  // namespace
}  // namespace zelqora::platform
