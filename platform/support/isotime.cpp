// Date-times in the host's ISO text, with the host's comparison and
// arithmetic rules. Calendar arithmetic is done on microseconds since the
// epoch of the civil fields; the wall clock comes from the runtime.
#include "support/isotime.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "runtime/clock.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace support {

namespace {

constexpr int64_t kUsPerSecond = 1'000'000;
constexpr int64_t kUsPerDay = 86'400 * kUsPerSecond;
constexpr int64_t kMaxOffsetUs = 86'400 * kUsPerSecond;  // exclusive bound of a UTC offset

const char* const kOutOfRange = "date value out of range";

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The whole offset of a zoned value, in microseconds.
int64_t offset_us(const DateTime& v) {
  return int64_t{*v.utc_offset_seconds} * kUsPerSecond + v.utc_offset_microseconds;
}

bool offset_in_range(int64_t offset) { return offset > -kMaxOffsetUs && offset < kMaxOffsetUs; }

void check_offset(int64_t offset) {
  if (!offset_in_range(offset)) {
    throw std::invalid_argument(
        "offset must be a timedelta strictly between -timedelta(hours=24) and timedelta(hours=24)");
  }
}

// Rejects fields the host's constructor would reject, with its texts.
void check_fields(const DateTime& v) {
  if (v.year < 1 || v.year > 9999) throw std::invalid_argument("year " + std::to_string(v.year) + " is out of range");
  if (v.month < 1 || v.month > 12) throw std::invalid_argument("month must be in 1..12");
  if (v.day < 1 || v.day > days_in_month(v.year, v.month)) throw std::invalid_argument("day is out of range for month");
  if (v.hour < 0 || v.hour > 23) throw std::invalid_argument("hour must be in 0..23");
  if (v.minute < 0 || v.minute > 59) throw std::invalid_argument("minute must be in 0..59");
  if (v.second < 0 || v.second > 59) throw std::invalid_argument("second must be in 0..59");
  if (v.microsecond < 0 || v.microsecond > 999999) throw std::invalid_argument("microsecond must be in 0..999999");
  if (v.utc_offset_seconds) check_offset(offset_us(v));
}

// Microseconds since the epoch of the civil fields, ignoring any offset.
int64_t fields_us(const DateTime& v) {
  check_fields(v);
  const int64_t days = days_from_civil(v.year, v.month, v.day);
  return days * kUsPerDay + ((int64_t{v.hour} * 60 + v.minute) * 60 + v.second) * kUsPerSecond + v.microsecond;
}

// Microseconds since the epoch of the instant of a zoned value.
int64_t instant_us(const DateTime& v) { return fields_us(v) - offset_us(v); }

// The civil fields of `us` microseconds since the epoch. Throws
// std::overflow_error when they fall outside years 1..9999.
DateTime from_fields_us(int64_t us, std::optional<int> offset, int offset_microseconds = 0) {
  const int64_t days = floor_div(us, kUsPerDay);
  int64_t rest = us - days * kUsPerDay;
  int64_t y = 0;
  DateTime v;
  civil_from_days(days, y, v.month, v.day);
  if (y < 1 || y > 9999) throw std::overflow_error(kOutOfRange);
  v.year = static_cast<int>(y);
  v.microsecond = static_cast<int>(rest % kUsPerSecond);
  rest /= kUsPerSecond;
  v.second = static_cast<int>(rest % 60);
  v.minute = static_cast<int>(rest / 60 % 60);
  v.hour = static_cast<int>(rest / 3600);
  v.utc_offset_seconds = offset;
  if (offset) v.utc_offset_microseconds = offset_microseconds;
  return v;
}

// The fields of an instant in the process's local zone, naive.
DateTime local_from_seconds(time_t secs, int microsecond) {
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) throw std::overflow_error("timestamp out of range for platform time_t");
  const int64_t year = int64_t{tm.tm_year} + 1900;
  if (year < 1 || year > 9999) throw std::overflow_error(kOutOfRange);
  // A leap second from the zone data is folded into :59, as the host does.
  return DateTime{static_cast<int>(year), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, std::min(tm.tm_sec, 59),
                  microsecond, std::nullopt};
}

// Seconds since the epoch of naive fields taken as local time.
int64_t local_to_seconds(const DateTime& v) {
  std::tm tm{};
  tm.tm_year = v.year - 1900;
  tm.tm_mon = v.month - 1;
  tm.tm_mday = v.day;
  tm.tm_hour = v.hour;
  tm.tm_min = v.minute;
  tm.tm_sec = v.second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

// "+HH:MM" (":SS" when there are seconds, ".ffffff" after them when there
// are microseconds) with `sep` between the parts.
std::string format_offset(int64_t offset, const char* sep) {
  const char sign = offset < 0 ? '-' : '+';
  const int64_t off = offset < 0 ? -offset : offset;
  const int us = static_cast<int>(off % kUsPerSecond);
  const int secs = static_cast<int>(off / kUsPerSecond);
  char buf[48];
  if (us != 0) {
    std::snprintf(buf, sizeof buf, "%c%02d%s%02d%s%02d.%06d", sign, secs / 3600, sep, secs / 60 % 60, sep, secs % 60,
                  us);
  } else if (secs % 60 != 0) {
    std::snprintf(buf, sizeof buf, "%c%02d%s%02d%s%02d", sign, secs / 3600, sep, secs / 60 % 60, sep, secs % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%c%02d%s%02d", sign, secs / 3600, sep, secs / 60 % 60);
  }
  return buf;
}

// The host's datetime.fromisoformat(), step by step over the UTF-8 bytes.
// Where the host looks one byte past the end it sees a NUL, and so at()
// gives '\0' there (a text may also hold a NUL of its own, which the host
// takes for the end in the same places).
class IsoText {
 public:
  explicit IsoText(std::string_view text) : text_(text) {}
  size_t size() const { return text_.size(); }
  char at(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  bool digit_at(size_t i) const { return at(i) >= '0' && at(i) <= '9'; }

  // `count` ASCII digits from `p` into `out`; false at a non-digit.
  bool digits(size_t& p, size_t count, int& out) const {
    int value = 0;
    for (size_t i = 0; i < count; ++i, ++p) {
      if (!digit_at(p)) return false;
      value = value * 10 + (at(p) - '0');
    }
    out = value;
    return true;
  }

  // Where the date ends and the one separator character stands; nullopt
  // where no date form fits. The forms are told apart by the characters at
  // 4, 5 and 8 and, for YYYYWww[d], by how many digits follow.
  std::optional<size_t> separator_position() const {
    const size_t len = size();
    if (len == 7) return 7;
    if (at(4) == '-') {
      if (at(5) != 'W') return 10;  // YYYY-MM-DD
      if (len > 8 && at(8) == '-') {
        if (len == 9) return std::nullopt;
        // YYYY-Www-D, or YYYY-Www then '-' as separator before an hour.
        return len > 10 && digit_at(10) ? 8 : 10;
      }
      return 8;  // YYYY-Www
    }
    if (at(4) != 'W') return 8;  // YYYYMMDD
    size_t idx = 7;              // YYYYWww or YYYYWwwd
    while (idx < len && digit_at(idx)) ++idx;
    if (idx < 9) return idx;
    return idx % 2 == 0 ? 7 : 8;
  }

  // The date in [0, len): calendar or ISO week date, with or without dashes.
  bool date(size_t len, DateTime& v) const {
    size_t p = 0;
    if (!digits(p, 4, v.year)) return false;
    const bool dashes = at(p) == '-';
    if (dashes) ++p;
    if (at(p) == 'W') {
      ++p;
      int week = 0;
      int weekday = 1;
      if (!digits(p, 2, week)) return false;
      if (p < len) {
        if (dashes && at(p++) != '-') return false;
        if (!digits(p, 1, weekday)) return false;
      }
      return week_date(v.year, week, weekday, v);
    }
    if (!digits(p, 2, v.month)) return false;
    if (dashes && at(p++) != '-') return false;
    return digits(p, 2, v.day);
  }

  // HH[:MM[:SS]] or HH[MM[SS]] and a fraction from `p`, the part ending at
  // `end`. 0: read to the end of the text; 1: more follows; -1: malformed.
  int clock(size_t p, size_t end, int (&hms)[3], int& microsecond) const {
    hms[0] = hms[1] = hms[2] = 0;
    microsecond = 0;
    bool colons = true;
    for (int i = 0; i < 3; ++i) {
      if (!digits(p, 2, hms[i])) return -1;
      const char c = at(p++);
      if (i == 0) colons = c == ':';
      if (p >= end) return c != '\0' ? 1 : 0;
      if (colons && c == ':') continue;
      if (c == '.' || c == ',') break;
      if (colons) return -1;
      --p;
    }
    const size_t to_read = std::min<size_t>(end - p, 6);
    if (!digits(p, to_read, microsecond)) return -1;
    for (size_t k = to_read; k < 6; ++k) microsecond *= 10;
    while (digit_at(p)) ++p;  // digits past the sixth are dropped
    return at(p) != '\0' ? 1 : 0;
  }

  // The time from `p` to the end: the clock, then an optional offset.
  bool time(size_t p, DateTime& v) const {
    const size_t end = size();
    size_t zone = p;
    do {
      const char c = at(zone);
      if (c == 'Z' || c == '+' || c == '-') break;
    } while (++zone < end);
    int hms[3];
    const int rest = clock(p, zone, hms, v.microsecond);
    v.hour = hms[0];
    v.minute = hms[1];
    v.second = hms[2];
    if (rest < 0) return false;
    if (zone >= end) return rest == 0;
    if (at(zone) == 'Z') {
      v.utc_offset_seconds = 0;
      return at(zone + 1) == '\0';
    }
    const int sign = at(zone) == '-' ? -1 : 1;
    int offset_hms[3];
    int offset_us = 0;
    if (clock(zone + 1, end, offset_hms, offset_us) != 0) return false;
    const int seconds = offset_hms[0] * 3600 + offset_hms[1] * 60 + offset_hms[2];
    // A zero offset reads as UTC, whatever its fraction.
    v.utc_offset_seconds = sign * seconds;
    v.utc_offset_microseconds = seconds == 0 ? 0 : sign * offset_us;
    return true;
  }

 private:
  // The calendar date of an ISO week date; false for a week the year does
  // not have or a weekday outside 1..7.
  static bool week_date(int year, int week, int weekday, DateTime& v) {
    // 1 = Monday for a day number counted from 1970-01-01 (a Thursday).
    auto weekday_of = [](int64_t days) { return (days % 7 + 7 + 3) % 7 + 1; };
    const int64_t jan1 = days_from_civil(year, 1, 1);
    if (week <= 0 || week >= 53) {
      // Years starting on a Thursday, and leap years starting on a
      // Wednesday, have a week 53.
      const int first = weekday_of(jan1);
      if (week != 53 || !(first == 4 || (first == 3 && is_leap(year)))) return false;
    }
    if (weekday <= 0 || weekday >= 8) return false;
    // Week 1 is the one holding January 4th.
    const int64_t jan4 = jan1 + 3;
    const int64_t week1_monday = jan4 - (weekday_of(jan4) - 1);
    int64_t y = 0;
    civil_from_days(week1_monday + (week - 1) * 7 + (weekday - 1), y, v.month, v.day);
    if (y < 1 || y > 9999) return false;
    v.year = static_cast<int>(y);
    return true;
  }

  std::string_view text_;
};

}  // namespace

std::string DateTime::isoformat() const {
  check_fields(*this);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string out = buf;
  if (microsecond != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", microsecond);
    out += buf;
  }
  if (utc_offset_seconds) out += format_offset(offset_us(*this), ":");
  return out;
}

std::optional<DateTime> DateTime::fromisoformat(std::string_view text) {
  // The host's texts are code points: valid UTF-8 only, 7 at the least.
  if (to_utf8(to_u32(text)) != text || cp_len(text) < 7) return std::nullopt;
  const IsoText iso(text);
  const std::optional<size_t> separator = iso.separator_position();
  if (!separator) return std::nullopt;
  DateTime v;
  if (!iso.date(*separator, v)) return std::nullopt;
  if (text.size() > *separator) {
    // The separator is one character, of however many bytes.
    const auto lead = static_cast<unsigned char>(text[*separator]);
    const size_t width = lead < 0x80 ? 1 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF0) == 0xF0 ? 4 : 2;
    if (!iso.time(*separator + width, v)) return std::nullopt;
  }
  if (v.year < 1 || v.year > 9999 || v.month < 1 || v.month > 12 || v.day < 1 ||
      v.day > days_in_month(v.year, v.month) || v.hour > 23 || v.minute > 59 || v.second > 59) {
    return std::nullopt;
  }
  if (v.utc_offset_seconds && !offset_in_range(offset_us(v))) return std::nullopt;
  return v;
}

std::string DateTime::strftime(std::string_view fmt) const {
  check_fields(*this);
  // %f, %z and %Z are replaced first (as the host does), the rest goes to the
  // C library.
  std::string prepared;
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      prepared += c;
      continue;
    }
    const char d = fmt[++i];
    if (d == 'f') {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%06d", microsecond);
      prepared += buf;
    } else if (d == 'z') {
      if (utc_offset_seconds) prepared += format_offset(offset_us(*this), "");
    } else if (d == 'Z') {
      if (utc_offset_seconds) {
        const int64_t offset = offset_us(*this);
        prepared += offset == 0 ? std::string("UTC") : "UTC" + format_offset(offset, ":");
      }
    } else {
      prepared += c;
      prepared += d;
    }
  }
  if (prepared.find('\0') != std::string::npos) throw std::invalid_argument("embedded null character");

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const int64_t days = days_from_civil(year, month, day);
  tm.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
  tm.tm_isdst = -1;
  // Grow the buffer until the text fits; an empty result is legitimate.
  for (size_t size = 1024;; size *= 2) {
    std::vector<char> buf(size);
    const size_t n = std::strftime(buf.data(), size, prepared.c_str(), &tm);
    if (n > 0 || size >= 256 * std::max<size_t>(prepared.size(), 1)) return std::string(buf.data(), n);
  }
}

double DateTime::timestamp() const {
  check_fields(*this);
  if (utc_offset_seconds) return static_cast<double>(static_cast<long double>(instant_us(*this)) / 1e6L);
  return static_cast<double>(local_to_seconds(*this)) + microsecond / 1e6;
}

DateTime DateTime::to_utc() const {
  check_fields(*this);
  if (utc_offset_seconds) return from_fields_us(instant_us(*this), 0);
  return from_fields_us(local_to_seconds(*this) * kUsPerSecond + microsecond, 0);
}

bool DateTime::operator==(const DateTime& other) const {
  if (is_aware() != other.is_aware()) return false;
  if (is_aware()) return instant_us(*this) == instant_us(other);
  return fields_us(*this) == fields_us(other);
}

std::strong_ordering DateTime::operator<=>(const DateTime& other) const {
  if (is_aware() != other.is_aware()) throw TypeError("can't compare offset-naive and offset-aware datetimes");
  if (is_aware()) return instant_us(*this) <=> instant_us(other);
  return fields_us(*this) <=> fields_us(other);
}

DateTime from_timestamp(double timestamp, std::optional<int> utc_offset_seconds) {
  if (std::isnan(timestamp)) throw std::invalid_argument("Invalid value NaN (not a number)");
  if (utc_offset_seconds) check_offset(int64_t{*utc_offset_seconds} * kUsPerSecond);
  // Whole seconds and microseconds rounded half to even, the fraction kept
  // non-negative.
  double whole = 0;
  double frac = std::modf(timestamp, &whole) * 1e6;
  frac = std::nearbyint(frac);
  if (frac >= 1e6) {
    frac -= 1e6;
    whole += 1;
  } else if (frac < 0) {
    frac += 1e6;
    whole -= 1;
  }
  // Years 1..9999 lie well within +-4e11 seconds of the epoch.
  if (!(std::fabs(whole) < 4e11)) throw std::overflow_error("timestamp out of range for platform time_t");
  const auto secs = static_cast<int64_t>(whole);
  const int us = static_cast<int>(frac);
  if (!utc_offset_seconds) return local_from_seconds(static_cast<time_t>(secs), us);
  return from_fields_us((secs + *utc_offset_seconds) * kUsPerSecond + us, utc_offset_seconds);
}

DateTime now_utc() { return from_timestamp(runtime::wall_time(), 0); }

DateTime now_local() { return from_timestamp(runtime::wall_time(), std::nullopt); }

DateTime add_seconds(const DateTime& value, double seconds) {
  if (std::isnan(seconds)) throw std::invalid_argument("cannot convert float NaN to integer");
  // More than the whole calendar's span cannot land inside it.
  if (!(std::fabs(seconds) < 4e11)) throw std::overflow_error(kOutOfRange);
  double whole = 0;
  const double frac = std::modf(seconds, &whole);
  const int64_t delta = static_cast<int64_t>(whole) * kUsPerSecond + static_cast<int64_t>(std::nearbyint(frac * 1e6));
  return from_fields_us(fields_us(value) + delta, value.utc_offset_seconds, value.utc_offset_microseconds);
}

double seconds_between(const DateTime& a, const DateTime& b) {
  if (a.is_aware() != b.is_aware()) throw TypeError("can't subtract offset-naive and offset-aware datetimes");
  const int64_t us = a.is_aware() ? instant_us(b) - instant_us(a) : fields_us(b) - fields_us(a);
  // Through long double, which holds any microsecond count exactly.
  return static_cast<double>(static_cast<long double>(us) / 1e6L);
}

DateTime parse_isoformat(std::string_view text) {
  std::optional<DateTime> parsed = DateTime::fromisoformat(text);
  if (!parsed) throw std::invalid_argument("Invalid isoformat string: " + py_str_repr(text));
  return *parsed;
}

}  // namespace support
