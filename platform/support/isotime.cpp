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

namespace support {

namespace {

constexpr int64_t kUsPerSecond = 1'000'000;
constexpr int64_t kUsPerDay = 86'400 * kUsPerSecond;
constexpr int kMaxOffset = 86'400;  // exclusive bound of a UTC offset, seconds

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

void check_offset(int offset) {
  if (offset <= -kMaxOffset || offset >= kMaxOffset) {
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
  if (v.utc_offset_seconds) check_offset(*v.utc_offset_seconds);
}

// Microseconds since the epoch of the civil fields, ignoring any offset.
int64_t fields_us(const DateTime& v) {
  check_fields(v);
  const int64_t days = days_from_civil(v.year, v.month, v.day);
  return days * kUsPerDay + ((int64_t{v.hour} * 60 + v.minute) * 60 + v.second) * kUsPerSecond + v.microsecond;
}

// Microseconds since the epoch of the instant of a zoned value.
int64_t instant_us(const DateTime& v) { return fields_us(v) - int64_t{*v.utc_offset_seconds} * kUsPerSecond; }

// The civil fields of `us` microseconds since the epoch. Throws
// std::overflow_error when they fall outside years 1..9999.
DateTime from_fields_us(int64_t us, std::optional<int> offset) {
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

// "+HH:MM" (":SS" when there are seconds) with `sep` between the parts.
std::string format_offset(int offset, const char* sep) {
  const char sign = offset < 0 ? '-' : '+';
  const int off = offset < 0 ? -offset : offset;
  char buf[32];
  if (off % 60 != 0) {
    std::snprintf(buf, sizeof buf, "%c%02d%s%02d%s%02d", sign, off / 3600, sep, off / 60 % 60, sep, off % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%c%02d%s%02d", sign, off / 3600, sep, off / 60 % 60);
  }
  return buf;
}

// A cursor over the ISO text.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` ASCII digits.
  bool digits(size_t count, int& out) {
    if (text_.size() - pos_ < count) return false;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }
  // 1 to 6 digits of a fraction of a second, as microseconds.
  bool fraction(int& us) {
    size_t n = 0;
    int value = 0;
    while (pos_ + n < text_.size() && text_[pos_ + n] >= '0' && text_[pos_ + n] <= '9') {
      if (n == 6) return false;
      value = value * 10 + (text_[pos_ + n] - '0');
      ++n;
    }
    if (n == 0) return false;
    for (size_t i = n; i < 6; ++i) value *= 10;
    pos_ += n;
    us = value;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The offset part: "Z", or +HH:MM[:SS] / -HH:MM[:SS].
bool read_offset(Reader& r, std::optional<int>& offset) {
  if (r.take('Z')) {
    offset = 0;
    return true;
  }
  int sign = 0;
  if (r.take('+')) sign = 1;
  else if (r.take('-')) sign = -1;
  else return true;  // no offset: naive
  int hh = 0;
  int mm = 0;
  int ss = 0;
  if (!r.digits(2, hh) || !r.take(':') || !r.digits(2, mm)) return false;
  if (r.take(':') && !r.digits(2, ss)) return false;
  if (mm > 59 || ss > 59) return false;
  const int total = hh * 3600 + mm * 60 + ss;
  if (total >= kMaxOffset) return false;
  offset = sign * total;
  return true;
}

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
  if (utc_offset_seconds) out += format_offset(*utc_offset_seconds, ":");
  return out;
}

std::optional<DateTime> DateTime::fromisoformat(std::string_view text) {
  Reader r(text);
  DateTime v;
  if (!r.digits(4, v.year) || !r.take('-') || !r.digits(2, v.month) || !r.take('-') || !r.digits(2, v.day)) {
    return std::nullopt;
  }
  if (!r.done()) {
    if (!r.take('T') && !r.take('t') && !r.take(' ')) return std::nullopt;
    if (!r.digits(2, v.hour)) return std::nullopt;
    if (r.take(':')) {
      if (!r.digits(2, v.minute)) return std::nullopt;
      if (r.take(':')) {
        if (!r.digits(2, v.second)) return std::nullopt;
        if (r.take('.') && !r.fraction(v.microsecond)) return std::nullopt;
      }
    }
    if (!read_offset(r, v.utc_offset_seconds) || !r.done()) return std::nullopt;
  }
  if (v.year < 1 || v.month < 1 || v.month > 12 || v.day < 1 || v.day > days_in_month(v.year, v.month) ||
      v.hour > 23 || v.minute > 59 || v.second > 59) {
    return std::nullopt;
  }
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
      if (utc_offset_seconds) prepared += format_offset(*utc_offset_seconds, "");
    } else if (d == 'Z') {
      if (utc_offset_seconds) {
        prepared += *utc_offset_seconds == 0 ? std::string("UTC") : "UTC" + format_offset(*utc_offset_seconds, ":");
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
  if (utc_offset_seconds) check_offset(*utc_offset_seconds);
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
  return from_fields_us(fields_us(value) + delta, value.utc_offset_seconds);
}

double seconds_between(const DateTime& a, const DateTime& b) {
  if (a.is_aware() != b.is_aware()) throw TypeError("can't subtract offset-naive and offset-aware datetimes");
  const int64_t us = a.is_aware() ? instant_us(b) - instant_us(a) : fields_us(b) - fields_us(a);
  // Through long double, which holds any microsecond count exactly.
  return static_cast<double>(static_cast<long double>(us) / 1e6L);
}

}  // namespace support
