/*
 * Checks the flag words against chosen interface types, then the two live queries against each
 * other. The table cases need no adapter. The live test needs a machine that lists at least one
 * interface, with a loopback among them.
 */
#include "platform/windows/net.h"

#include <gtest/gtest.h>

#include <set>

#include "base/utf8.h"
#include "platform/loopback.h"
#include "platform/stats.h"

namespace zelqora::platform {
namespace {

TEST(WindowsNetTest, FlagWordsFromTheMedium) {
  using V = std::vector<std::string>;
  struct Case {
    uint32_t type;
    bool up;
    V want;
  } cases[] = {
      {6, true, {"up", "broadcast", "multicast"}},                   // Ethernet
      {71, true, {"up", "broadcast", "multicast"}},                  // Wi-Fi
      {71, false, {"broadcast", "multicast"}},                       // Wi-Fi, disconnected
      {24, true, {"up", "loopback", "multicast"}},                   // software loopback
      {131, true, {"up", "pointtopoint", "multicast"}},              // tunnel
      {23, false, {"pointtopoint", "multicast"}},                    // PPP
      {37, true, {"up", "broadcast", "pointtopoint", "multicast"}},  // ATM
      {1, true, {"up"}},                                             // other
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::InterfaceFlags(c.type, c.up), c.want) << c.type;
  }
}

TEST(WindowsNetTest, CountersAndListingNameTheSameInterfaces) {
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs.ok()) << ifs.error().Message();
  auto io = NetIO();
  ASSERT_TRUE(io.ok()) << io.error().Message();
  ASSERT_FALSE(ifs->empty());
  // Every word InterfaceFlags can produce; a new one there has to be added here too.
  const std::set<std::string> words = {"up", "broadcast", "loopback", "pointtopoint", "multicast"};
  std::set<std::string> names;
  bool loopback = false;
  for (const auto& i : *ifs) {
    EXPECT_FALSE(i.name.empty());
    EXPECT_TRUE(base::IsValidUTF8(i.name));
    for (const auto& f : i.flags) EXPECT_TRUE(words.count(f)) << i.name << ": " << f;
    names.insert(i.name);
    loopback = loopback || IsLoopbackInterface(i.name, i.flags);
  }
  EXPECT_TRUE(loopback) << "the loopback interface is not recognised as such";
  // Checked in this direction only: NetIO skips an adapter that has no row in the counter table,
  // so the listing may hold names the counters lack.
  for (const auto& c : *io) {
    EXPECT_TRUE(names.count(c.name)) << c.name;
  }
}

}  // namespace
}  // namespace zelqora::platform
