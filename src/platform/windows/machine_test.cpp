/*
 * Checks the system's fixed names and reads the host name a second time through the narrow Windows
 * call to compare.
 */
#include "platform/machine.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace zelqora::platform {
namespace {

TEST(WindowsMachineTest, NamesAreTheControlPlanesWordsForThisMachine) {
  EXPECT_EQ(OSName(), "windows");
  EXPECT_EQ(ArchName(), "amd64");
  auto host = Hostname();
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_FALSE(host->empty());
  // An ASCII name reads the same through the code-page call.
  char ansi[256];
  DWORD n = sizeof ansi;
  ASSERT_TRUE(GetComputerNameExA(ComputerNameDnsHostname, ansi, &n));
  const std::string narrow(ansi, n);
  // Beyond ASCII, the ANSI code page and UTF-8 spell a character with different bytes.
  if (std::all_of(narrow.begin(), narrow.end(), [](char c) { return c > 0; })) {
    EXPECT_EQ(*host, narrow);
  }
}

}  // namespace
}  // namespace zelqora::platform
