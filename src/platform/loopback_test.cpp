#include "platform/loopback.h"

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

using namespace std::string_literals;

TEST(IsLoopbackIP, Addresses) {
  struct Case {
    // A std::string, not a char pointer, so that one case can carry a NUL in the middle; its s
    // suffix keeps the text after the NUL.
    std::string ip;
    bool is_ip;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.255.254", true, true},
      {"127.0.0.0", true, true},
      {"126.255.255.255", true, false},
      {"128.0.0.1", true, false},
      {"10.0.0.1", true, false},
      {"0.0.0.0", true, false},
      {"::1", true, true},
      {"0:0:0:0:0:0:0:1", true, true},
      {"::", true, false},
      {"::2", true, false},
      {"1::1", true, false},
      {"::ffff:127.0.0.2", true, true},
      {"::FFFF:7f00:1", true, true},
      {"::ffff:126.255.255.255", true, false},
      {"::ffff:10.0.0.1", true, false},
      {"::127.0.0.1", true, false},         // IPv4-compatible, not mapped
      {"::fffe:127.0.0.1", true, false},    // not the mapped prefix
      {"64:ff9b::127.0.0.1", true, false},  // NAT64, leaves the machine
      {"fe80::1", true, false},
      // Not address literals.
      {"localhost", false, false},
      {"[::1]", false, false},
      {"::1%lo", false, false},
      {"127.1", false, false},
      {"127.0.0.1.example.com", false, false},
      {" 127.0.0.1", false, false},
      {"127.0.0.1\0.example.com"s, false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a call that never writes it fails the test.
    bool is_ip = !c.is_ip;
    EXPECT_EQ(IsLoopbackIP(c.ip, &is_ip), c.loopback) << c.ip;
    EXPECT_EQ(is_ip, c.is_ip) << c.ip;
    // Leaving out the optional pointer must not change the answer.
    EXPECT_EQ(IsLoopbackIP(c.ip), c.loopback) << c.ip;
  }
}

TEST(IsLoopbackHost, NamesAndLiterals) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // The bracketed cases show that stripping the brackets does not decide anything by itself:
  // "[::2]" is unwrapped and then refused as an address.
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.200.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.1]", true},
      // A lookup would be needed, or the name is not the loopback one.
      {"localhost.", false},
      {"localhost.example.com", false},
      {"xlocalhost", false},
      {"localhos", false},
      {"127.0.0.1.example.com", false},
      {"cmp.example.com", false},
      {"128.0.0.1", false},
      {"[::2]", false},
      {"[::ffff:10.0.0.1]", false},
      {"[]", false},
      {"[", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

// The name is compared exactly, so "LO" without flags is refused, while flag words ignore case.
// The Kelvin sign takes three bytes in UTF-8, so that flag is ten bytes long but eight characters,
// and a comparison byte by byte would miss it.
TEST(IsLoopbackInterface, NameOrFlagInAnyCase) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool want;
  } cases[] = {
      {"lo", {}, true},
      {"lo", {"up"}, true},
      {"LO", {}, false},
      {"Loopback Pseudo-Interface 1", {"up", "loopback"}, true},
      {"x", {"LOOPBACK"}, true},
      {"x", {"LoopBack"}, true},
      {"x", {"loopbac\xE2\x84\xAA"}, true},  // Kelvin sign folds to k
      {"x", {"loopbacks"}, false},
      {"eth0", {"up", "broadcast", "multicast"}, false},
      {"eth0", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackInterface(c.name, c.flags), c.want) << c.name;
}

}  // namespace
}  // namespace zelqora::platform
