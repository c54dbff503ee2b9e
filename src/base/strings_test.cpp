#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace zelqora::base {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"token", "token"},
      {" \t\n\v\f\rtoken \t\n\v\f\r", "token"},
      {" \t\u00a0reg-token-value\r\n\u3000", "reg-token-value"},
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680\u0085x\u0085", "x"},
      {"a b\u00a0c", "a b\u00a0c"},  // inner space stays
      {"  \n\r\n\t ", ""},
      {"\u00a0", ""},
      // Not white space: zero-width space, the byte 0x85 on its own, U+180E.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\u180ex", "\u180ex"},
      // The scan stops at invalid UTF-8: those bytes and what is beyond them stay.
      {" \x85 x", "\x85 x"},
      {" x \xff ", "x \xff"},
      {" \xff", "\xff"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong spaces are not spaces
      {" \xE3\x80 ", "\xE3\x80"},                  // a truncated sequence at the end
      {"x\xE2\x80\x80\xE2\x80", "x\xE2\x80\x80\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(LowerFirst, SentencesYesAcronymsNo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Killed", "killed"},
      {"Permission denied", "permission denied"},
      {"Could not resolve host: x", "could not resolve host: x"},
      {"already lower", "already lower"},
      {"SSL connect error", "SSL connect error"},
      {"CPU time limit exceeded", "CPU time limit exceeded"},
      {"I/O possible", "I/O possible"},
      {"A", "A"},
      {"", ""},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // ASCII only
      {"1st", "1st"},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerFirst(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zelqora::base
