/*
 * Pins down the text form of durations in both directions. One test feeds ParseDuration accepted
 * spellings, one feeds it rejected ones, one checks FormatDuration's exact output, and the last
 * sends formatted values back through the parser.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace zelqora::base {
namespace {

using namespace std::chrono;

TEST(ParseDuration, AcceptsTheConfigurationForms) {
  struct Case {
    const char* in;
    // The target is in nanoseconds, so 1.5h must come out as exactly 90min.
    nanoseconds want;
  } cases[] = {
      {"30s", 30s},
      {"1m30s", 90s},
      {"500ms", 500ms},
      {"1.5h", 90min},
      {"0", 0s},
      {"0s", 0s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"2h45m", 165min},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"10ns", 10ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h0m0s", 1h},
      {"7.5s", 7500ms},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // Stops before the dereference below, which needs a Result that holds a value.
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(ParseDuration, RejectsBareNumbersAndGarbage) {
  // The last two inputs overflow: one nanosecond past INT64_MAX, and hours worth about 3.6e23 ns.
  for (const char* in : {"30", "", "-", "s", "1x", "1.5", "1m30", "abc", "1 s", "..s",
                         "9223372036854775808ns", "100000000000h"}) {
    EXPECT_FALSE(ParseDuration(in).ok()) << in;
  }
  EXPECT_EQ(ParseDuration("30").error().Message(), "time: missing unit in duration \"30\"");
}

TEST(FormatDuration, PrintsTheLogForm) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {5s, "5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {7500ms, "7.5s"},
      {250ms, "250ms"},
      {0s, "0s"},
      {1500us, "1.5ms"},
      {-5s, "-5s"},
      {10ns, "10ns"},
      {1us, "1\xC2\xB5s"},
      {3661s + 1ms, "1h1m1.001s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(FormatDuration, ReadsBackThroughTheParser) {
  // 123456789012345 ns is 34h17m36.789012345s, so a lost fractional digit would show.
  for (nanoseconds d : {nanoseconds(1), nanoseconds(999999999), nanoseconds(123456789012345)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace zelqora::base
