// JSON text: strict parsing into a Value, and writing in the host's form
// (the text python3's json.dumps produces).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/errors.hpp"
#include "support/value.hpp"

namespace support {

// A text that is not one strict JSON value. what() is the parser's message,
// e.g. "parse error at line 1, column 1: syntax error while parsing value -
// invalid literal; last read: 'N'". The host prints its type as
// "JSONDecodeError".
class JsonDecodeError : public HostError {
 public:
  using HostError::HostError;
  std::string type_name() const override { return "JSONDecodeError"; }
};

// The deepest nesting of lists and objects parse_json accepts.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Parses `text` as exactly one strict JSON value with only JSON white space
// (space, tab, LF, CR) around it. Rejected, with JsonDecodeError: NaN and
// Infinity, comments, trailing commas, raw control characters in strings,
// invalid UTF-8, escapes of lone surrogates, a leading byte-order mark,
// trailing content, and nesting deeper than kMaxJsonDepth (checked before
// any recursive work, so deep input cannot exhaust the stack).
// Duplicate keys: the last value wins, in the position of the first key.
// Numbers read as the host reads them: integers beyond the 64-bit range keep
// their digits (see big_integer in value.hpp), and a number beyond the double
// range ("1e400", "-1e400") reads as infinity.
Value parse_json(std::string_view text);

// Writes `value` as python3's json.dumps(value, ensure_ascii=...) does:
// separators ", " and ": ", keys in insertion order, integers in decimal
// (big integers with their digits), floats as py_float_repr with NaN,
// Infinity and -Infinity written as those literals (which parse_json, being
// strict, does not read back). Texts escape \" \\ \n \r \t \b \f and other characters below
// U+0020 as \u00xx (lower-case hex); "/" is not escaped.
// ensure_ascii = false: every other character is written raw (U+2028 and
// U+2029 included). ensure_ascii = true: every character outside
// U+0020..U+007E is written \uxxxx, above U+FFFF as a surrogate pair.
// Invalid UTF-8 in a text is written as U+FFFD.
// Throws TypeError("Object of type bytes is not JSON serializable") for
// another binary value.
std::string dump_json(const Value& value, bool ensure_ascii = false);

}  // namespace support
