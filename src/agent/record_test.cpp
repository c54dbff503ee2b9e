/*
 * Pins down the JSON text of a metrics record and the RFC 3339 rules under it. Exact strings guard
 * the written form, round trips guard values and instants, and lists of malformed input guard the
 * rejections. A change that breaks the exact-text cases also changes how already written records
 * compare with new ones.
 */
#include "agent/record.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace zelqora::agent {
namespace {

using namespace std::chrono;

// Builds a timestamp from nanoseconds since the Unix epoch and a UTC offset in seconds; the offset
// changes the printed local time, not the instant.
Timestamp At(int64_t unix_ns, int32_t offset) {
  return Timestamp{SysTime(nanoseconds(unix_ns)), offset};
}

// The first metric lists mount before device and expects them swapped, which shows the sorting.
// Its instant is 09:26:53.12 UTC, printed an hour later because of the 3600-second offset.
TEST(Record, ExactShapeAndKeyOrder) {
  Metrics m{
      {"disk_total_bytes", 1024, Labels{{"mount", "/"}, {"device", "sda1"}},
       At(1741944413120000000, 3600)},
      {"cpu_usage_pct", 12.5, std::nullopt, At(1741944413000000000, 0)},
  };
  auto text = EncodeRecord(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"([{"Name":"disk_total_bytes","Value":1024.0,"Labels":{"device":"sda1","mount":"/"},)"
      R"("Timestamp":"2025-03-14T10:26:53.12+01:00"},)"
      R"({"Name":"cpu_usage_pct","Value":12.5,"Labels":null,"Timestamp":"2025-03-14T09:26:53Z"}])");
  EXPECT_EQ(*EncodeRecord({}), "[]");
}

TEST(Record, ValuesAndInstantsReadBackExactly) {
  // These are awkward cases for printing: repeating fractions, negative zero, the smallest
  // subnormal, the largest double, and integers beyond 2^53. The literal 9007199254740993.0 is
  // itself rounded to 9007199254740992 before the test starts.
  double values[] = {0.1,
                     1.0 / 3.0,
                     1e300,
                     -0.0,
                     5e-324,
                     9007199254740993.0,
                     std::numeric_limits<double>::max(),
                     18446744073709551615.0,
                     123456789.123};
  Metrics m;
  for (double v : values) {
    m.push_back({"v", v, Labels{{"pid", "1"}, {"name", "caf\xC3\xA9 \"q\""}},
                 At(1741944413123456789, -(5 * 3600 + 30 * 60))});
  }
  auto back = DecodeRecord(*EncodeRecord(m));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->size(), m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    // Bytes are compared because == treats -0.0 and 0.0 as equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&(*back)[i].value, &m[i].value, sizeof(double)), 0) << m[i].value;
    EXPECT_EQ((*back)[i], m[i]);
  }
}

TEST(RFC3339, FormatsTheFractionAndOffsetRules) {
  struct Case {
    int64_t ns;
    int32_t off;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1500000000, 0, "1970-01-01T00:00:01.5Z"},
      {1, 0, "1970-01-01T00:00:00.000000001Z"},
      {1741944413000000000, 19800, "2025-03-14T14:56:53+05:30"},
      {1741944413000000000, -28800, "2025-03-14T01:26:53-08:00"},
      {-1000000000, 0, "1969-12-31T23:59:59Z"},
  };
  // Each text is checked in both directions, so the parser must also recover the offset. The case
  // one second before the epoch covers rounding toward the previous day.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(At(c.ns, c.off)), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(*back, At(c.ns, c.off));
  }
  for (const char* bad :
       {"", "2025-03-14", "2025-03-14T10:26:53", "2025-13-14T10:26:53Z", "2025-03-14T10:26:53+5:30",
        "2025-03-14T10:26:53.Z", "0001-01-01T00:00:00Z", "2025-03-14T10:26:53Zjunk"}) {
    // In order these fail for: too little text, no time, no offset, month 13, a one-digit offset
    // hour, a dot without digits, a year out of range, and trailing text.
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(Record, DecodingRules) {
  // Missing keys leave zero values, extra keys are ignored, null labels mean none.
  auto m = DecodeRecord(R"([{"Name":"x","Extra":1},{"Value":2,"Labels":null},{}])");
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].name, "x");
  EXPECT_EQ((*m)[0].value, 0);
  EXPECT_FALSE((*m)[1].labels.has_value());
  EXPECT_TRUE((*m)[2].timestamp.IsZero());
  // What is not the agent's record does not decode: the stream client's binary records,
  // other JSON shapes, wrong member types.
  for (std::string bad :
       {std::string("\x0a\x05hello\x12\x00", 9), std::string("{}"), std::string("[1]"),
        std::string(R"([{"Name":5}])"), std::string(R"([{"Labels":{"a":1}}])"),
        std::string(R"([{"Timestamp":"yesterday"}])"), std::string("[")}) {
    // The explicit length of 9 on the first input keeps its final zero byte, which construction
    // from a plain C string would drop.
    EXPECT_FALSE(DecodeRecord(bad).ok()) << bad;
  }
}

TEST(Record, NonFiniteValuesCannotBeEncoded) {
  for (double v : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    auto r = EncodeRecord({{"x", v, std::nullopt, {}}});
    ASSERT_FALSE(r.ok());
    // Only the prefix is checked, because the rest of the message differs between NaN and the two
    // infinities.
    EXPECT_TRUE(r.error().Message().starts_with("json: unsupported value: "));
  }
}

}  // namespace
}  // namespace zelqora::agent
