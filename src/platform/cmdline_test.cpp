/*
 * Checks the quoting of Windows arguments in two ways: against fixed expected strings, and by
 * splitting the quoted text again and comparing it with the input. The functions work on strings
 * alone, so the tests run on any platform.
 */
#include "platform/cmdline.h"

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

// Backslashes are doubled only before a quote, inner or closing. Two backslashes and a quote
// become five and a quote: two doubled to four, plus one that escapes the quote. A path that ends
// in a backslash but has no blank stays as it is.
TEST(QuoteArgTest, WindowsConvention) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"a", "a"},
      {" ", R"(" ")"},
      {"\t", "\"\t\""},
      {"a b", R"("a b")"},
      {R"(\)", R"(\)"},
      {R"(C:\Windows\temp)", R"(C:\Windows\temp)"},
      {R"(\\server\share\file)", R"(\\server\share\file)"},
      {R"(\\?\C:\Windows)", R"(\\?\C:\Windows)"},
      {"--config", "--config"},
      // A quote is escaped; backslashes before it are doubled.
      {R"(")", R"(\")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(\")", R"(\\\")"},
      {R"(\\")", R"(\\\\\")"},
      // With blanks the closing quote needs the trailing backslashes doubled; inner ones stay.
      {R"(\\ )", R"("\\ ")"},
      {R"( \\)", R"(" \\\\")"},
      {R"(C:\Program Files\Zelqora\)", R"("C:\Program Files\Zelqora\\")"},
      {R"(C:\Program Files\Zelqora\agent.exe)", R"("C:\Program Files\Zelqora\agent.exe")"},
      {R"(say "hi" \now)", R"("say \"hi\" \now")"},
      {"C:\\Users\\\xd0\x98\xd0\xb3\xd0\xbe\xd1\x80\xd1\x8c\\",
       "C:\\Users\\\xd0\x98\xd0\xb3\xd0\xbe\xd1\x80\xd1\x8c\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArg(c.in), c.want) << "input: " << c.in;
  }
}

TEST(QuoteArgTest, ReadsBackUnchanged) {
  const std::vector<std::string> args = {
      R"(C:\Program Files\Zelqora Agent\zelqora-agent.exe)",
      "--config",
      R"(C:\ProgramData\My Configs\vm-agent.yaml)",
      "",
      R"(trailing\)",
      R"(spaced trailing\\)",
      R"(quote"inside)",
      R"(\"\\"\\\")",
      "tab\there",
      R"("")",
      "plain",
  };
  // The empty element has to appear as "" on the line, or the split would return one element
  // fewer.
  std::string line = ComposeCommandLine(args);
  EXPECT_EQ(SplitCommandLine(line), args) << line;
  for (const auto& a : args) {
    // Each element is also read back alone, where no neighbour can hide a quote left open.
    EXPECT_EQ(SplitCommandLine(QuoteArg(a)), std::vector<std::string>{a}) << a;
  }
}

// Only the program's path holds a blank, so it alone is quoted; no arguments at all give an empty
// line.
TEST(ComposeCommandLineTest, ServiceLine) {
  EXPECT_EQ(ComposeCommandLine({R"(C:\Program Files\Zelqora\zelqora-agent.exe)", "--config",
                                R"(C:\ProgramData\Zelqora\vm-agent.yaml)"}),
            R"("C:\Program Files\Zelqora\zelqora-agent.exe" --config )"
            R"(C:\ProgramData\Zelqora\vm-agent.yaml)");
  EXPECT_EQ(ComposeCommandLine({}), "");
}

}  // namespace
}  // namespace zelqora::platform
