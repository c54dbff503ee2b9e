/*
 * Compares Quote's output with exact texts, covering short escapes, numeric escapes, copied UTF-8
 * and the empty string.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace zelqora::base {
namespace {

TEST(Quote, EscapesLikeLogLinesExpect) {
  struct Case {
    // A std::string rather than a char pointer, so the case with an embedded NUL keeps all five of
    // its bytes.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"C:\\ProgramData\\Zelqora", "\"C:\\\\ProgramData\\\\Zelqora\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // printable UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},         // invalid byte
      {"\xE2\x80\xA8", "\"\\u2028\""},     // line separator
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zelqora::base
