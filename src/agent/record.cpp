/*
 * Turns lists of metrics into JSON text and back, with times kept as RFC 3339 strings.
 * EncodeRecord writes the object layout by hand and uses the JSON library only to quote strings
 * and print numbers, while DecodeRecord parses with the library and checks each member's type.
 * Both go through the time functions here, so a change to the text FormatRFC3339 writes must stay
 * readable by ParseRFC3339. Failures come back as error results, and a single bad metric fails the
 * whole list.
 */
#include "agent/record.h"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/quote.h"

namespace zelqora::agent {

namespace {

using json = nlohmann::json;
using namespace std::chrono;

std::string JsonString(const std::string& s) {
  // With the replace handler, bytes that are not valid UTF-8 come out as U+FFFD; the default
  // handler would throw. Such a string therefore does not read back unchanged.
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string JsonNumber(double v) {
  // nlohmann prints the shortest text that reads back as the same double.
  return json(v).dump();
}

std::string ValueText(double v) {
  // NaN must be tested first: it compares false with 0 and would otherwise be reported as -Inf.
  // Finite values are not expected here.
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Reads exactly n decimal digits at pos; signs and spaces fail. On failure out may hold a partial
// number, so callers use it only after true.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(const Timestamp& ts) {
  auto local = ts.time + seconds(ts.offset_seconds);
  // floor rounds toward the past, which keeps the time of day non-negative before 1970: one second
  // before the epoch is day -1 at 23:59:59, where truncation would give day 0 and a negative time.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  int64_t ns = (tod - h - m - s).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(h.count()), static_cast<int>(m.count()),
                static_cast<int>(s.count()));
  std::string out = buf;
  // Nine padded digits, then trailing zeros go: 120000000 ns becomes .120000000 and then .12. The
  // trimming stops before the dot because ns > 0 guarantees a nonzero digit.
  if (ns > 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (ts.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = ts.offset_seconds;
    // The sign is taken before dividing, since -1800 seconds is zero whole hours and would lose
    // it; this prints -00:30.
    char sign = off < 0 ? '-' : '+';
    off = std::abs(off) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 60, off % 60);
    out += buf;
  }
  return out;
}

base::Result<Timestamp> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return base::Error::New("parsing time " + base::Quote(s) + ": not RFC 3339"); };
  int year_num, month_num, day_num, h, m, sec;
  // Twenty characters is the shortest form, 19 for date and time plus a Z. Checking the size first
  // keeps the fixed indexes below inside the text.
  if (s.size() < 20 || !Digits(s, 0, 4, year_num) || s[4] != '-' || !Digits(s, 5, 2, month_num) ||
      s[7] != '-' || !Digits(s, 8, 2, day_num) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, m) || s[16] != ':' ||
      !Digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t i = 19;
  int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit counts 100000000 ns, so .12 gives 100000000 + 20000000. After nine
    // digits scale reaches 0, and further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // For +05:30 this is 5 * 3600 + 30 * 60 = 19800 seconds; a minus sign negates the sum.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  year_month_day ymd{year{year_num}, month{static_cast<unsigned>(month_num)},
                     day{static_cast<unsigned>(day_num)}};
  // ok() rejects dates such as February 30. A leap second written as 60 is rejected too.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  // Years outside what a 64-bit nanosecond count can hold (about 1678 to 2262) cannot be kept.
  if (year_num < 1678 || year_num > 2261) return bad();
  auto local = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec);
  // The fields are local time, so subtracting the offset gives the UTC instant: 10:26:53+01:00 is
  // stored as 09:26:53 with offset 3600.
  SysTime t = time_point_cast<nanoseconds>(local) + nanoseconds(ns) - seconds(offset);
  return Timestamp{t, offset};
}

base::Result<std::string> EncodeRecord(const Metrics& metrics) {
  std::string out = "[";
  for (size_t i = 0; i < metrics.size(); ++i) {
    const Metric& m = metrics[i];
    // JSON has no form for these values. The library would print null, which DecodeRecord takes
    // for a missing Value and would read back as 0.
    if (!std::isfinite(m.value)) {
      return base::Error::New("json: unsupported value: " + ValueText(m.value));
    }
    if (i > 0) out += ',';
    // The keys are written by hand because the library's default object type sorts them, which
    // would put Labels before Name.
    out += "{\"Name\":";
    out += JsonString(m.name);
    out += ",\"Value\":";
    out += JsonNumber(m.value);
    out += ",\"Labels\":";
    // Absent labels and an empty label map stay distinct: null for the first, {} for the second.
    if (!m.labels) {
      out += "null";
    } else {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : *m.labels) {  // std::map keeps byte order
        if (!first) out += ',';
        first = false;
        out += JsonString(k);
        out += ':';
        out += JsonString(v);
      }
      out += '}';
    }
    out += ",\"Timestamp\":";
    out += JsonString(FormatRFC3339(m.timestamp));
    out += '}';
  }
  out += ']';
  return out;
}

base::Result<Metrics> DecodeRecord(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which has to be checked before
  // anything else.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error::New("invalid JSON in WAL record");
  if (!doc.is_array()) return base::Error::New("WAL record is not a JSON array of metrics");
  Metrics out;
  out.reserve(doc.size());
  for (const auto& obj : doc) {
    if (!obj.is_object()) return base::Error::New("WAL record entry is not a JSON object");
    Metric m;
    // For each of the four members, a missing key and an explicit null are treated alike and leave
    // the field's default; only a present value of another type is an error.
    if (auto it = obj.find("Name"); it != obj.end() && !it->is_null()) {
      if (!it->is_string()) return base::Error::New("WAL record: Name is not a string");
      m.name = it->get<std::string>();
    }
    if (auto it = obj.find("Value"); it != obj.end() && !it->is_null()) {
      // Integers pass as well, so a Value of 2 is read as 2.0.
      if (!it->is_number()) return base::Error::New("WAL record: Value is not a number");
      m.value = it->get<double>();
    }
    if (auto it = obj.find("Labels"); it != obj.end() && !it->is_null()) {
      if (!it->is_object()) return base::Error::New("WAL record: Labels is not an object");
      Labels labels;
      for (const auto& [k, v] : it->items()) {
        if (!v.is_string()) return base::Error::New("WAL record: label value is not a string");
        labels[k] = v.get<std::string>();
      }
      m.labels = std::move(labels);
    }
    if (auto it = obj.find("Timestamp"); it != obj.end() && !it->is_null()) {
      if (!it->is_string()) return base::Error::New("WAL record: Timestamp is not a string");
      auto ts = ParseRFC3339(it->get_ref<const std::string&>());
      if (!ts.ok()) return ts.error();
      m.timestamp = *ts;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace zelqora::agent
