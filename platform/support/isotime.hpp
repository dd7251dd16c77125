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
// utc_offset_seconds absent = naive; present = zoned at that fixed offset
// (strictly between -24 h and +24 h). The fields are plain data; every
// function below first checks them and throws std::invalid_argument with the
// host's constructor text ("month must be in 1..12", "day is out of range
// for month"...) for an impossible one.
struct DateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset_seconds;

  // The host's isoformat(): "YYYY-MM-DDTHH:MM:SS", then ".ffffff" only when
  // microsecond != 0, then for a zoned value "+HH:MM" (UTC is "+00:00";
  // "-HH:MM" west of UTC; ":SS" added when the offset has seconds).
  std::string isoformat() const;

  // Reads the host's ISO text; nullopt when the text is not in the accepted
  // subset or names an impossible date or time. Accepted, exactly:
  //   YYYY-MM-DD
  //   YYYY-MM-DD<sep>HH[:MM[:SS[.f]]][offset]
  // where <sep> is 'T', 't' or a space; f is 1 to 6 digits (".123" is
  // 123000 microseconds); offset is "Z" (UTC) or +HH:MM / -HH:MM, optionally
  // with :SS, minutes and seconds below 60 and the offset under 24 h. No
  // white space around, no basic (no-dash) forms, no week or ordinal dates.
  // Everything accepted reads as the host reads it; a text without an offset
  // gives a naive value.
  static std::optional<DateTime> fromisoformat(std::string_view text);

  // The host's strftime(): %f (6-digit microseconds), %z ("+HHMM", "+HHMMSS"
  // with seconds, "" when naive) and %Z ("UTC", "UTC+HH:MM", "" when naive)
  // are ours; everything else (%Y %m %d %H %M %S %j %a %% ...) is the C
  // library's, in the "C" locale. %Y is not zero-padded below year 1000.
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

}  // namespace support
