#include "base/utf8.h"

#include <gtest/gtest.h>

namespace zelqora::base {
namespace {

TEST(ToValidUTF8, ReplacesEachInvalidByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"eth0", "eth0"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate half
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                  // 4-byte emoji
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.want);
    EXPECT_TRUE(IsValidUTF8(ToValidUTF8(c.in)));
  }
}

}  // namespace
}  // namespace zelqora::base
