/*
 * Converts between duration text and a signed 64-bit nanosecond count. Parsing strips one leading
 * sign, then loops over number and unit pairs, adding each to an unsigned total that is kept
 * within the signed maximum; the sign is applied last. Formatting works on the magnitude, picks
 * the unit by size and puts the sign back at the end. Neither direction keeps state between calls.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/quote.h"

namespace zelqora::base {

namespace {

Error InvalidDuration(std::string_view orig, std::string_view why = "invalid duration") {
  return Error::New(std::string("time: ") + std::string(why) + " " + Quote(orig));
}

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small mu
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" are zero too; a lone sign falls through to the
  // error below.
  if (s == "0") return Duration(0);
  if (s.empty()) return InvalidDuration(orig);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(orig);
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tests before multiplying, since the unsigned product could wrap unnoticed: after
      // 922337203685477580 a 7 still fits, an 8 does not.
      if (whole > (kMax - static_cast<uint64_t>(s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    if (overflow) return InvalidDuration(orig);
    bool had_whole = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Further digits are still consumed, so a long fraction loses precision instead of
        // failing.
        if (frac <= (kMax - 9) / 10) {  // drop digits beyond what a 64-bit count can carry
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return InvalidDuration(orig);
    s.remove_prefix(i);
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit runs to the next digit or dot, which splits "1m30s" into two pairs; a space or
    // inner sign becomes part of the name and is rejected as unknown.
    if (u == 0) return InvalidDuration(orig, "missing unit in duration");
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& cand : kUnits) {
      if (cand.name == unit_name) unit = &cand;
    }
    if (!unit) {
      return Error::New("time: unknown unit " + Quote(unit_name) + " in duration " + Quote(orig));
    }
    if (whole > kMax / unit->ns) return InvalidDuration(orig);
    uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // For "1.5s", frac is 5 and scale 10, giving 500000000 ns; anything below a nanosecond is
      // cut off.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return InvalidDuration(orig);
    }
    total += v;
    // Both addends are at most kMax, so the unsigned sum cannot wrap before this test.
    if (total > kMax) return InvalidDuration(orig);
  }
  int64_t out = static_cast<int64_t>(total);
  return Duration(neg ? -out : out);
}

std::string FormatDuration(Duration d) {
  // Same shape as the familiar Go form: sub-second values use ns, µs or ms; larger ones
  // h, m and s with the leading zero units left out and a trimmed decimal fraction.
  int64_t v = d.count();
  bool neg = v < 0;
  // Negating the smallest int64 would overflow, so it is shifted by one first and the one added
  // back unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  if (u == 0) return "0s";
  // With value 1500 and prec 3 it sets out to ".5" and returns 1; a zero fraction leaves out
  // untouched.
  auto frac_digits = [](uint64_t value, int prec, std::string& out) -> uint64_t {
    // Writes the fraction of value / 10^prec (trailing zeros removed) and returns the whole part.
    std::string digits;
    bool printed = false;
    for (int i = 0; i < prec; ++i) {
      uint64_t digit = value % 10;
      printed = printed || digit != 0;
      if (printed) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      value /= 10;
    }
    if (printed) out = "." + digits;
    return value;
  };
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    uint64_t whole = frac_digits(u, prec, frac);
    out = std::to_string(whole) + frac + unit;
  } else {
    std::string frac;
    uint64_t secs = frac_digits(u, 9, frac);
    // Built from the right: 5400 seconds become "0s", then "30m0s", then "1h30m0s", so smaller
    // zero units stay.
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace zelqora::base
