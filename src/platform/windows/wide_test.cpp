#include "platform/windows/wide.h"

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

TEST(WideTest, NarrowGivesValidUTF8) {
  struct Case {
    std::wstring in;
    std::string want;
  } cases[] = {
      {L"", ""},
      {L"Ethernet 2", "Ethernet 2"},
      {L"C:\\Users\\\u00e9l\u00e8ve", "C:\\Users\\\xc3\xa9l\xc3\xa8ve"},
      {L"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
      // A surrogate pair is one code point outside the basic plane.
      {std::wstring{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},
      // Unpaired surrogates, which Windows names may hold, become U+FFFD.
      {std::wstring{L'a', 0xD800, L'b'},
       "a\xef\xbf\xbd"
       "b"},
      {std::wstring{0xDC00}, "\xef\xbf\xbd"},
      {std::wstring{L'x', 0xDE00, 0xD83D}, "x\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Narrow(c.in), c.want);
  }
}

TEST(WideTest, WidenAndBack) {
  for (std::string s : {"", "plain", "C:\\Program Files\\Zelqora", "\xe6\x97\xa5\xe6\x9c\xac",
                        "\xf0\x9f\x98\x80 emoji"}) {
    EXPECT_EQ(Narrow(Widen(s)), s);
  }
  // Invalid UTF-8 becomes U+FFFD on the way in.
  EXPECT_EQ(Widen("a\xff"
                  "b"),
            (std::wstring{L'a', 0xFFFD, L'b'}));
  const wchar_t fixed[8] = {L'n', L'a', L'm', L'e', 0, L'x', L'y', L'z'};
  EXPECT_EQ(NarrowZ(fixed, 8), "name");
  const wchar_t full[3] = {L'a', L'b', L'c'};  // no terminator within the field
  EXPECT_EQ(NarrowZ(full, 3), "abc");
}

}  // namespace
}  // namespace zelqora::platform
