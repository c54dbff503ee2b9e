#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/quote.h"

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

TEST(DecodeLastRune, FindsTheSequenceThatEndsTheText) {
  struct Case {
    std::string in;
    int32_t cp;
    size_t len;
  } cases[] = {
      {"a", 'a', 1},
      {"ab", 'b', 1},
      {"caf\xC3\xA9", 0xE9, 2},
      {"x\xE3\x80\x80", 0x3000, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3\xA9\xF0\x9F\x98\x80", 0x1F600, 4},
      {"", -1, 1},
      {"\xA9", -1, 1},                  // a lone continuation byte
      {"a\xE3\x80", -1, 1},             // truncated: the lead byte does not reach the end
      {"\xC3\xA9\xA9", -1, 1},          // one continuation byte too many
      {"\x80\x80\x80\x80\x80", -1, 1},  // no lead byte within reach
      {"\xC0\xA0", -1, 1},              // overlong space
      {"\xED\xA0\x80", -1, 1},          // surrogate half
      {"\xF4\x90\x80\x80", -1, 1},      // past U+10FFFF
  };
  for (const auto& c : cases) {
    Rune r = DecodeLastRune(c.in);
    EXPECT_EQ(r.cp, c.cp) << Quote(c.in);
    EXPECT_EQ(r.len, c.len) << Quote(c.in);
  }
}

// Every scalar value survives encoding and decoding from either end; the boundaries of each
// length are where an encoder goes wrong.
TEST(AppendRune, RoundTripsEveryScalarValue) {
  for (int32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    AppendRune(s, cp);
    size_t want_len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(s.size(), want_len) << cp;
    Rune first = DecodeRune(s);
    Rune last = DecodeLastRune(s);
    ASSERT_EQ(first.cp, cp);
    ASSERT_EQ(first.len, want_len);
    ASSERT_EQ(last.cp, cp);
  }
  const std::pair<int32_t, std::string> cases[] = {
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // Not scalar values: the replacement character.
      {-1, "\xEF\xBF\xBD"},
      {0xD800, "\xEF\xBF\xBD"},
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [cp, want] : cases) {
    std::string s = "x";
    AppendRune(s, cp);
    EXPECT_EQ(s, "x" + want) << cp;
  }
}

TEST(UTF16ToUTF8, PairsDecodeAndLoneHalvesFail) {
  struct Case {
    std::u16string in;
    std::string want;  // empty with a non-empty bad: fails
    std::string bad;
  } cases[] = {
      {u"", "", ""},
      {u"eth0", "eth0", ""},
      {u"\u00e9\uffff", "\xC3\xA9\xEF\xBF\xBF", ""},
      {u"\xD800\xDC00", "\xF0\x90\x80\x80", ""},  // first pair
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF", ""},  // last pair
      {u"ab\xD800", "", "unpaired UTF-16 surrogate at unit 2"},
      {u"\xD800"
       u"a",
       "", "unpaired UTF-16 surrogate at unit 0"},
      {u"a\xDC00\xD800", "", "unpaired UTF-16 surrogate at unit 1"},
      {u"\xD800\xD800\xDC00", "", "unpaired UTF-16 surrogate at unit 0"},
  };
  for (const auto& c : cases) {
    auto got = UTF16ToUTF8(c.in);
    if (c.bad.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << Quote(*got);
      EXPECT_EQ(got.error().Message(), c.bad);
    }
  }
}

}  // namespace
}  // namespace zelqora::base
