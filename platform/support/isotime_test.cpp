/*
 * Checks DateTime and the free functions against fixed strings and against python3.11, which
 * testing::run_python runs once per test on a JSON input (argv[1]) and whose JSON output (argv[2])
 * it returns. Each python-backed test builds its inputs in one fixed order and reads the answers
 * by the same index. One test pins runtime::set_wall_time and switches TZ, restoring TZ afterwards
 * so later tests see the process's zone.
 */
#include "support/isotime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "support/errors.hpp"
#include "support/testing/python_reference.hpp"

namespace support {
namespace {

using namespace std::string_literals;

// utc_offset_microseconds keeps its default 0. The fields are not checked here, only when a
// function is called on the value.
DateTime at(int y, int mo, int d, int h, int mi, int s, int us, std::optional<int> off) {
  return DateTime{y, mo, d, h, mi, s, us, off};
}

TEST(DateTime, IsoformatWritesTheHostsForm) {
  // 19800 s is +05:30, and -3661 s is -(1 h 1 min 1 s), so it prints -01:01:01. A microsecond of 5
  // still takes six digits, and year 999 is padded to four digits here, unlike strftime's %Y.
  const std::vector<std::pair<DateTime, std::string>> rows{
      {at(2026, 12, 13, 18, 9, 0, 0, std::nullopt), "2026-12-13T18:09:00"},             // naive, no fraction
      {at(2026, 12, 13, 18, 9, 0, 123456, 0), "2026-12-13T18:09:00.123456+00:00"},      // UTC as +00:00
      {at(2026, 12, 13, 18, 9, 0, 5, 19800), "2026-12-13T18:09:00.000005+05:30"},       // six digits
      {at(2020, 1, 1, 0, 0, 0, 0, -3661), "2020-01-01T00:00:00-01:01:01"},               // offset seconds
      {at(999, 1, 2, 3, 4, 5, 0, std::nullopt), "0999-01-02T03:04:05"},                  // padded year
  };
  for (const auto& [value, text] : rows) EXPECT_EQ(value.isoformat(), text);
}

TEST(DateTime, FromisoformatReadsBackWhatIsoformatWrites) {
  // The edges are year 1 naive, 9999-12-31 with an offset of -86399 (one second inside -24 h), and
  // a leap day.
  for (const auto& v : {at(2026, 12, 13, 18, 9, 0, 123456, 0), at(1, 1, 1, 0, 0, 0, 0, std::nullopt),
                        at(9999, 12, 31, 23, 59, 59, 999999, -86399), at(2024, 2, 29, 12, 0, 1, 10, 3600)}) {
    const auto back = DateTime::fromisoformat(v.isoformat());
    ASSERT_TRUE(back) << v.isoformat();
    EXPECT_EQ(back->isoformat(), v.isoformat());
    // The offset is compared too, since isoformat alone would not tell a naive result from a zoned
    // one.
    EXPECT_EQ(back->utc_offset_seconds, v.utc_offset_seconds);
  }
}

// Every combination of the date forms, separators, clock forms and offsets
// below (valid and not), plus a few odd texts, read by python3.11's
// datetime.fromisoformat in one run: accepted or not, the same fields, and
// the offset printed back by isoformat() and strftime().
TEST(DateTime, FromisoformatMatchesPython311OnEveryForm) {
  using nlohmann::json;
  const std::vector<std::string> dates = {"2026-12-13", "20261213", "2026-W50-1", "2026W501", "2026-W50", "2026W50",
                                          "2026-W53-7", "2027-W53-1", "2024-02-30", "0000-01-01", "9999-W52-6",
                                          "2026-1213"};
  // Multi-byte separators (é, U+3000) check that the separator is one character, not one byte. An
  // empty separator joins date and clock directly.
  const std::vector<std::string> separators = {"T", " ", "\u00e9", "\u3000", "1", "-", ""};
  const std::vector<std::string> clocks = {"",        "18",         "1809",         "18:09",
                                           "180900",  "18:09:00",   "18:09:00.5",   "18:09:00,123456789",
                                           "18.5",    "18:09:00.1234567x", "18:0900", "24:00",
                                           "18:09:00:12"};
  const std::vector<std::string> offsets = {"",       "Z",           "+05",          "-0530",  "+05:30",
                                            "+05:30:15.5", "-00:00:00.5", "-00:00:01,5", "+24:00", "+23:59:59.999999",
                                            "+05:75", "Zx",          "+1",           "+05:30:00,123"};
  // The s suffix applies to the whole concatenated literal, so the embedded NUL stays in the text
  // instead of ending it.
  std::vector<std::string> texts = {"2026-12-13T18:09:00\0"s, "2026-12-13\0" "18:09"s, "2026-1", "2026-W5",
                                    "2026-W50-", "2026W5011000", "2026W501100", " 2026-12-13", "２０２６-12-13",
                                    "2026-12-13T18:09:00+05:30:00:12", "2026-12-13T-05", "2026-12-13TZ"};
  // 12 dates × 7 separators × 13 clocks × 14 offsets gives 15288 combinations after the 12 extra
  // texts, 15300 in all.
  for (const auto& d : dates) {
    for (const auto& sep : separators) {
      for (const auto& c : clocks) {
        for (const auto& o : offsets) texts.push_back(d + sep + c + o);
      }
    }
  }
  // None marks a ValueError. The offset is total microseconds (floor-divided by one microsecond),
  // so a fractional offset is compared exactly.
  const json expected = testing::run_python(R"(import json, sys
from datetime import datetime, timedelta
def read(t):
    try:
        d = datetime.fromisoformat(t)
    except ValueError:
        return None
    off = d.utcoffset()
    return [d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond,
            None if off is None else off // timedelta(microseconds=1), d.isoformat(), d.strftime("%z|%Z")]
with open(sys.argv[1]) as f:
    texts = json.load(f)
with open(sys.argv[2], "w") as f:
    json.dump([read(t) for t in texts], f)
)", json(texts));

  // Every mismatch is counted, but only the first ten are printed so a wide failure stays
  // readable.
  int differences = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto v = DateTime::fromisoformat(texts[i]);
    json actual = nullptr;
    if (v) {
      json offset = nullptr;
      // This is int64 because 86399 s × 1'000'000 overflows int. The microsecond part carries the
      // offset's sign, so -00:00:01,5 sums to -1500000 as python gives.
      if (v->utc_offset_seconds) offset = int64_t{*v->utc_offset_seconds} * 1'000'000 + v->utc_offset_microseconds;
      actual = {v->year, v->month, v->day, v->hour, v->minute, v->second, v->microsecond, offset, v->isoformat(),
                v->strftime("%z|%Z")};
    }
    // A text both sides reject compares null with null and passes.
    if (actual != expected[i] && ++differences <= 10) {
      ADD_FAILURE() << json(texts[i]).dump() << ": " << actual.dump() << " vs python " << expected[i].dump();
    }
  }
  EXPECT_EQ(differences, 0) << "of " << texts.size();
  // Not a text the host could hold: invalid UTF-8 is never read.
  EXPECT_FALSE(DateTime::fromisoformat("2026-12-13\xff" "18:09"));
}

TEST(DateTime, ParseIsoformatRaisesTheHostsValueError) {
  EXPECT_EQ(parse_isoformat("2024-01-02T03:04:05+00:00").isoformat(), "2024-01-02T03:04:05+00:00");
  try {
    parse_isoformat("it's late");
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    // The text holds a single quote, so its quoted form uses double quotes.
    EXPECT_STREQ(e.what(), "Invalid isoformat string: \"it's late\"");
  }
}

TEST(DateTime, ComparesAsTheHost) {
  // 12:00 UTC and 17:30 at +19800 (+05:30) are the same instant.
  const DateTime utc = at(2026, 12, 13, 12, 0, 0, 0, 0);
  const DateTime same_instant = at(2026, 12, 13, 17, 30, 0, 0, 19800);
  const DateTime naive = at(2026, 12, 13, 12, 0, 0, 0, std::nullopt);
  EXPECT_EQ(utc, same_instant);  // zoned: by instant
  EXPECT_TRUE(at(2026, 12, 13, 12, 0, 0, 1, 0) > same_instant);
  EXPECT_TRUE(naive < at(2026, 12, 13, 12, 0, 0, 1, std::nullopt));  // naive: by fields
  EXPECT_FALSE(naive == utc);                                           // mixed equality: false, no error
  try {
    (void)(naive < utc);
    FAIL() << "mixed ordering must throw";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "can't compare offset-naive and offset-aware datetimes");
  }
  try {
    (void)seconds_between(naive, utc);
    FAIL() << "mixed subtraction must throw";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "can't subtract offset-naive and offset-aware datetimes");
  }
  // 13:00:00.5 at +01:00 is 12:00:00.5 UTC, half a second after utc.
  EXPECT_EQ(seconds_between(utc, at(2026, 12, 13, 13, 0, 0, 500000, 3600)), 0.5);
}

TEST(DateTime, NowFollowsTheRuntimeWallClock) {
  // The wall clock runs on from the setting, so only whole seconds are pinned.
  runtime::set_wall_time(1797185340.25);
  EXPECT_EQ(now_utc().isoformat().substr(0, 19), "2026-12-13T18:09:00");
  EXPECT_EQ(now_utc().utc_offset_seconds, 0);
  // Local time in a fixed zone five and a half hours east of UTC.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "IST-05:30", 1);
  ::tzset();
  const DateTime local = now_local();
  // 18:09 UTC plus 5:30 is 23:39 local.
  EXPECT_EQ(local.isoformat().substr(0, 19), "2026-12-13T23:39:00");
  EXPECT_FALSE(local.is_aware());
  // A naive value is read as local time, giving back the whole second set above.
  EXPECT_EQ(at(2026, 12, 13, 23, 39, 0, 0, std::nullopt).timestamp(), 1797185340.0);
  EXPECT_EQ(at(2026, 12, 13, 23, 39, 0, 0, std::nullopt).to_utc(), at(2026, 12, 13, 18, 9, 0, 0, 0));
  if (old_tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(DateTime, BadFieldsOutOfRangeAndNanAreTypedErrors) {
  // The first case is one second past the last representable second. The second, 1e300 seconds, is
  // far beyond any date.
  EXPECT_THROW(add_seconds(at(9999, 12, 31, 23, 59, 59, 0, std::nullopt), 1.0), std::overflow_error);
  EXPECT_THROW(add_seconds(at(2000, 1, 1, 0, 0, 0, 0, std::nullopt), 1e300), std::overflow_error);
  EXPECT_THROW(from_timestamp(std::nan(""), 0), std::invalid_argument);
  EXPECT_THROW(from_timestamp(1e20, 0), std::overflow_error);
  // 86400 s is exactly 24 h, which is not strictly inside the allowed range.
  EXPECT_THROW(from_timestamp(0, 86400), std::invalid_argument);
  try {
    (void)at(2026, 2, 29, 0, 0, 0, 0, std::nullopt).isoformat();
    FAIL() << "impossible fields must be rejected";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "day is out of range for month");
  }
  // The 90000 s offset is over 24 h, so the comparison fails the field check before it can order
  // the values.
  EXPECT_THROW((void)(at(2026, 1, 1, 0, 0, 0, 0, 0) < at(2026, 1, 1, 0, 0, 0, 0, 90000)), std::invalid_argument);
}

// One python3.11 run computes the host's side of every row.
TEST(DateTime, TableMatchesPython311Datetime) {
  using nlohmann::json;
  // Every text here must be accepted (ASSERT_TRUE below). They include a lowercase t separator, a
  // Z, -00:00 and fractional offsets.
  const std::vector<std::string> texts{
      "2026-12-13T18:09:00.123456+00:00", "2026-12-13T18:09:00", "2026-12-13 18:09:00.123", "2026-12-13t18:09",
      "2026-12-13T18", "2026-12-13", "2026-12-13T18:09:00Z", "2026-12-13T18:09:00.5-00:00",
      "2024-02-29T23:59:59.999999-23:59:59", "2026-12-13T18:09:00.000000", "0001-01-03T00:00:00+05:30",
      "2026-12-13T18:09:00+05:30:15", "2026-12-13T18:09:00.25-05:30:00.5"};
  // The tiny stamps lie near half a microsecond, testing half-to-even rounding against python's.
  // The last one sits near the top of the year range.
  const std::vector<double> stamps{0.0, 1797185340.123456, -0.0000005, 0.0000005, 0.0000015, -1.5, 1e-7,
                                   253402200799.999999};
  const std::vector<int> offsets{0, 19800, -3661};
  const std::vector<double> deltas{0.5, -86400.25, 1e-6, 0.0000005, 0.0000015, -0.0000025, 1234567.891};
  // %f, %z and %Z are implemented here. %j, %a, %b, %y and %% come from the C library.
  const std::string fmt = "%Y-%m-%d %H:%M:%S.%f|%z|%Z|%j|%a %b|%%|%y";
  json input = {{"texts", texts}, {"stamps", stamps}, {"offsets", offsets}, {"deltas", deltas}, {"fmt", fmt}};

  const json expected = testing::run_python(R"(import json, sys
from datetime import datetime, timedelta, timezone
with open(sys.argv[1]) as f:
    c = json.load(f)
out = {"parsed": [], "strftime": [], "stamps": [], "added": [], "between": []}
for t in c["texts"]:
    d = datetime.fromisoformat(t)
    out["parsed"].append(d.isoformat())
    out["strftime"].append(d.strftime(c["fmt"]))
    out["added"].append([(d + timedelta(seconds=s)).isoformat() for s in c["deltas"]])
    out["between"].append(((d + timedelta(seconds=1234.5678)) - d).total_seconds())
for s in c["stamps"]:
    out["stamps"].append([datetime.fromtimestamp(s, timezone(timedelta(seconds=o))).isoformat() for o in c["offsets"]])
out["year999"] = datetime(999, 3, 4).strftime(c["fmt"])
with open(sys.argv[2], "w") as f:
    json.dump(out, f)
)", input);

  for (size_t i = 0; i < texts.size(); ++i) {
    const auto v = DateTime::fromisoformat(texts[i]);
    ASSERT_TRUE(v) << texts[i];
    EXPECT_EQ(v->isoformat(), expected["parsed"][i].get<std::string>()) << texts[i];
    EXPECT_EQ(v->strftime(fmt), expected["strftime"][i].get<std::string>()) << texts[i];
    for (size_t k = 0; k < deltas.size(); ++k) {
      EXPECT_EQ(add_seconds(*v, deltas[k]).isoformat(), expected["added"][i][k].get<std::string>())
          << texts[i] << " + " << deltas[k];
    }
    // The check compares with python's total_seconds, not 1234.5678 itself, because add_seconds
    // first rounds the delta to whole microseconds.
    EXPECT_EQ(seconds_between(*v, add_seconds(*v, 1234.5678)), expected["between"][i].get<double>());
  }
  for (size_t i = 0; i < stamps.size(); ++i) {
    for (size_t k = 0; k < offsets.size(); ++k) {
      // Each stamp is read at all three offsets, including the -01:01:01 one.
      EXPECT_EQ(from_timestamp(stamps[i], offsets[k]).isoformat(), expected["stamps"][i][k].get<std::string>())
          << stamps[i] << " at " << offsets[k];
    }
  }
  // At year 999, %Y gives 999 unpadded, as python does.
  EXPECT_EQ(at(999, 3, 4, 0, 0, 0, 0, std::nullopt).strftime(fmt), expected["year999"].get<std::string>());
}

}  // namespace
}  // namespace support
