/*
 * Feeds byte strings to DecodeTokenFile and compares the token, or the exact refusal text, with a
 * table; a separate test writes a real file to exercise ReadTokenFile. UTF16 builds the two-byte
 * inputs, with the mark as a prefix that may be left empty. The size bound is checked from both
 * sides: exactly kMaxTokenFileBytes is accepted, one byte more is refused.
 */
#include "registration/token_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/quote.h"

namespace zelqora::registration {
namespace {

using namespace std::literals;

// `s` (ASCII) as UTF-16 in the given byte order, after `prefix`.
std::string UTF16(std::string_view prefix, std::u16string_view s, bool big_endian) {
  std::string out(prefix);
  for (char16_t u : s) {
    // For u'r' (0x0072) `lo` is 0x72 and `hi` is 0. A character above U+FFFF is already two units
    // in `s`, so it comes out as two byte pairs.
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST(DecodeTokenFile, BytesAgainstTokenOrReason) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string token;   // empty: refused
    std::string reason;  // the refusal's message
  };
  // Offsets in the reasons count from the start of the file: a NUL one byte behind the three-byte
  // UTF-8 mark is at 3 + 1 = 4, and one in the third UTF-16 unit is at 2 + 2 * 2 = 6. The s and sv
  // suffixes keep what follows a \0, which a plain literal would lose on conversion. Where "a"
  // follows the UTF-8 mark it needs a literal of its own, since a hex escape would take that
  // letter as another digit.
  const Case cases[] = {
      {"plain", "reg-abc", "reg-abc", ""},
      {"cmd echo: blank and CRLF", "reg-abc \r\n", "reg-abc", ""},
      {"Unicode blanks around", "\u3000\t\u00a0reg-abc\u2028\n", "reg-abc", ""},
      {"UTF-8 mark (Set-Content -Encoding UTF8, old Notepad)", "\xEF\xBB\xBFreg-abc\r\n", "reg-abc",
       ""},
      {"non-ASCII kept", "t\xC3\xA9st-\xF0\x9F\x98\x80", "t\xC3\xA9st-\xF0\x9F\x98\x80", ""},
      {"PowerShell 5.1 >: UTF-16LE, mark, CRLF", UTF16("\xFF\xFE", u"reg-abc\r\n", false),
       "reg-abc", ""},
      {"UTF-16BE with mark", UTF16("\xFE\xFF", u"reg-abc\r\n", true), "reg-abc", ""},
      {"UTF-16LE surrogate pair", UTF16("\xFF\xFE", u"a\U0001F600", false), "a\xF0\x9F\x98\x80",
       ""},
      {"UTF-16LE non-ASCII", UTF16("\xFF\xFE", u"\u00e9\u4e2d", false), "\xC3\xA9\xE4\xB8\xAD", ""},
      {"inner blank kept", "reg abc", "reg abc", ""},

      {"empty", "", "", "the file is empty"},
      {"blanks only", " \r\n\t ", "", "nothing but blanks"},
      {"mark only", "\xEF\xBB\xBF", "", "nothing but blanks"},
      {"UTF-16 mark and CRLF only", UTF16("\xFF\xFE", u"\r\n", false), "", "nothing but blanks"},
      {"NUL inside", "reg\0abc"s, "", "a NUL byte at offset 3 (UTF-16 needs a byte-order mark)"},
      {"UTF-16LE without mark", UTF16("", u"reg", false), "",
       "a NUL byte at offset 1 (UTF-16 needs a byte-order mark)"},
      {"NUL after UTF-8 mark",
       "\xEF\xBB\xBF"
       "a\0"s,
       "", "a NUL byte at offset 4 (UTF-16 needs a byte-order mark)"},
      {"invalid UTF-8", "reg-\xFF-abc", "",
       "invalid UTF-8 at offset 4 (UTF-8, or UTF-16 with a byte-order mark, is expected)"},
      {"invalid UTF-8 after mark", "\xEF\xBB\xBF\xC3(", "",
       "invalid UTF-8 at offset 3 (UTF-8, or UTF-16 with a byte-order mark, is expected)"},
      {"truncated UTF-8", "reg\xE4\xB8", "",
       "invalid UTF-8 at offset 3 (UTF-8, or UTF-16 with a byte-order mark, is expected)"},
      {"CESU surrogate in UTF-8", "a\xED\xA0\x80", "",
       "invalid UTF-8 at offset 1 (UTF-8, or UTF-16 with a byte-order mark, is expected)"},
      {"UTF-16LE odd length", UTF16("\xFF\xFE", u"reg", false) + "x", "",
       "UTF-16LE with an odd number of bytes"},
      {"UTF-16LE NUL", UTF16("\xFF\xFE", u"re\0g"sv, false), "",
       "UTF-16LE with a NUL character at offset 6"},
      {"UTF-32LE mark", "\xFF\xFE\0\0r\0\0\0"s, "", "UTF-16LE with a NUL character at offset 2"},
      {"UTF-16LE lone high surrogate", UTF16("\xFF\xFE", u"ab\xD83D", false), "",
       "UTF-16LE: unpaired UTF-16 surrogate at unit 2"},
      {"UTF-16BE lone low surrogate", UTF16("\xFE\xFF", u"\xDE00x", true), "",
       "UTF-16BE: unpaired UTF-16 surrogate at unit 0"},
      {"too large", std::string(kMaxTokenFileBytes + 1, 'a'), "", "more than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeTokenFile(c.bytes);
    // An empty `token` can stand for a refusal because no accepted input yields one: text that
    // trims to nothing is refused.
    if (c.token.empty()) {
      ASSERT_FALSE(got.ok()) << base::Quote(*got);
      EXPECT_EQ(got.error().Message(), c.reason);
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.token) << base::Quote(*got);
    }
  }
}

TEST(DecodeTokenFile, LargestFileIsAccepted) {
  auto got = DecodeTokenFile(std::string(kMaxTokenFileBytes, 'a'));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), kMaxTokenFileBytes);
}

// A file of gigabytes is not read whole to find out that it is no token.
TEST(ReadTokenFile, ReadsOneBytePastTheBoundAndTellsAMissingFile) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "zelqora-token-file-test";
  fs::create_directories(dir);
  const fs::path big = dir / "token";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(big, std::ios::binary) << std::string(3 * kMaxTokenFileBytes, 'a');
  auto got = ReadTokenFile(big.string());
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->size(), kMaxTokenFileBytes + 1);
  // The one extra byte is what gets the file refused: 65537 is more than 65536. Cut at the bound
  // itself, it would pass as a token of 65536 letters.
  EXPECT_FALSE(DecodeTokenFile(*got).ok());
  auto missing = ReadTokenFile((dir / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist())) << missing.error();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zelqora::registration
