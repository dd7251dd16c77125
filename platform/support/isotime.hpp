// Civil date-times as the host's standard date-time type has them: fields
// down to the microsecond, either naive (no zone) or zoned with a fixed UTC
// offset, written and read in the host's ISO-8601 text. There are no named
// time zones; "local" is the process's zone (TZ), used only for naive values
// made from or turned into an instant.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// A date-time in the proleptic Gregorian calendar, years 1..9999.
// utc_offset_seconds absent = naive; present = zoned at that fixed offset,
// which is utc_offset_seconds seconds plus utc_offset_microseconds
// microseconds (strictly between -24 h and +24 h; the microseconds are
// non-zero only for an offset read from a text that gives a fraction, and
// carry the offset's sign). The fields are plain data; every function below
// first checks them and throws std::invalid_argument with the host's
// constructor text ("month must be in 1..12", "day is out of range for
// month"...) for an impossible one.
struct DateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset_seconds;
  int utc_offset_microseconds = 0;

  // The host's isoformat(): "YYYY-MM-DDTHH:MM:SS", then ".ffffff" only when
  // microsecond != 0, then for a zoned value "+HH:MM" (UTC is "+00:00";
  // "-HH:MM" west of UTC; ":SS" added when the offset has seconds, and
  // ".ffffff" after them when it has microseconds).
  std::string isoformat() const;

  // Reads an ISO text exactly as the host's datetime.fromisoformat() does;
  // nullopt where the host raises ValueError (a malformed text or an
  // impossible date, time or offset). Accepted, as the host:
  //   a date: YYYY-MM-DD, YYYYMMDD, YYYY-Www, YYYYWww, YYYY-Www-D, YYYYWwwD
  //     (ISO week dates, day 1 = Monday by default);
  //   then, optionally, any one character as separator and a time:
  //     HH[:MM[:SS]] or HH[MM[SS]], then a fraction after '.' or ',' (digits
  //     past the sixth are read and dropped), then an offset: "Z", or '+' /
  //     '-' and a time of the same form (+05, +0530, +05:30:15.5); an offset
  //     of zero reads as UTC.
  // The text must be valid UTF-8 of at least 7 characters; a text without an
  // offset gives a naive value.
  static std::optional<DateTime> fromisoformat(std::string_view text);

  // The host's strftime(): %f (6-digit microseconds), %z ("+HHMM", "+HHMMSS"
  // with seconds, "+HHMMSS.ffffff" with microseconds, "" when naive) and %Z
  // ("UTC", "UTC+HH:MM" as isoformat's offset, "" when naive) are ours;
  // everything else (%Y %m %d %H %M %S %j %a %% ...) is the C library's, in
  // the "C" locale. %Y is not zero-padded below year 1000.
  std::string strftime(std::string_view fmt) const;

  // Seconds since the epoch. A naive value is taken as local time.
  double timestamp() const;

  // True for a zoned value.
  bool is_aware() const { return utc_offset_seconds.has_value(); }

  // The same instant at offset 0 (zoned UTC). A naive value is taken as local
  // time. Throws std::overflow_error("date value out of range") when the
  // result leaves years 1..9999.
  DateTime to_utc() const;

  // Equality as the host's: zoned values are equal when they name the same
  // instant, naive values when all fields are equal; a naive value never
  // equals a zoned one (no error, as the host).
  bool operator==(const DateTime& other) const;

  // Ordering as the host's: zoned vs zoned by instant, naive vs naive by
  // fields. Naive vs zoned throws support::TypeError("can't compare
  // offset-naive and offset-aware datetimes").
  std::strong_ordering operator<=>(const DateTime& other) const;
};

// The current time, zoned UTC, from runtime::wall_time() (so it follows the
// runtime's paused clock in tests).
DateTime now_utc();

// The current local civil time, naive, from runtime::wall_time() and the
// process's zone.
DateTime now_local();

// The date-time of `timestamp` seconds since the epoch, microseconds rounded
// half to even as the host does. With an offset: zoned at that offset;
// without: the naive local civil time. Throws std::invalid_argument for NaN
// ("Invalid value NaN (not a number)") and for an offset not strictly within
// +-24 h; std::overflow_error when the result leaves years 1..9999.
DateTime from_timestamp(double timestamp, std::optional<int> utc_offset_seconds);

// value + timedelta(seconds=seconds): the fields move, the offset stays; the
// seconds are rounded to microseconds half to even as the host does. Throws
// std::overflow_error("date value out of range") when the result leaves
// years 1..9999, std::invalid_argument for NaN.
DateTime add_seconds(const DateTime& value, double seconds);

// (b - a) in seconds: by instant for zoned values, by fields for naive ones.
// Throws support::TypeError("can't subtract offset-naive and offset-aware
// datetimes") for a mix.
double seconds_between(const DateTime& a, const DateTime& b);

// The host's datetime.fromisoformat() with its error: the value of `text` as
// DateTime::fromisoformat reads it. Throws std::invalid_argument("Invalid
// isoformat string: '<text>'", the text in the host's quoted form) where
// that gives none.
DateTime parse_isoformat(std::string_view text);

}  // namespace support
