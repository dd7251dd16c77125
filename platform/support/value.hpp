// The dynamic value the modules pass around (metadata, content blocks, tool
// arguments, parsed JSON) and the host's printed forms of it.
//
// Value is nlohmann's ordered_json: objects keep their keys in insertion
// order, and booleans are distinct from integers (true is not 1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace support {

using Value = nlohmann::ordered_json;

// An integer beyond the 64-bit range, as JSON text may hold one
// ("123456789012345678901234567890"): kept as its decimal digits, so that it
// is printed and written back exactly as read (the host's integers have no
// size limit). It is held as a binary value of subtype kBigIntegerSubtype;
// nlohmann's is_number() does not count it, is_big_integer does.
inline constexpr std::uint8_t kBigIntegerSubtype = 'i';
// REQUIRES: `digits` is an optional '-' and decimal digits without leading
// zeros.
Value big_integer(std::string_view digits);
bool is_big_integer(const Value& value);
// The digits of a big integer, e.g. "-123456789012345678901234567890".
// REQUIRES: is_big_integer(value).
std::string big_integer_digits(const Value& value);
// A number's value as the host's float() gives it: integers and floating
// point numbers as they are, a big integer rounded to the nearest double;
// none for any other kind of value. Throws std::overflow_error ("int too
// large to convert to float") for a big integer beyond the double range.
std::optional<double> number_as_double(const Value& value);

// Whether a value "counts as set": present and not null, false, zero (integer
// or floating point), an empty text, an empty list or an empty object.
bool is_set(const Value& value);
// The same for a value that may be absent: a null pointer is not set.
bool is_set(const Value* value);
// Whether `object` is an object holding `key` with a value that counts as
// set. False for a non-object.
bool is_set(const Value& object, std::string_view key);

// The entry `key` of the mapping `mapping`, which must be there. A missing
// key is a validation error: support::ValidationError reading
// "<record>.<key>: Field required" when a record name is given (as
// invalid_field in errors.hpp), else the key's quoted form ("'skill_name'").
// REQUIRES: `mapping` is an object.
const Value& required_field(const Value& mapping, std::string_view key, std::string_view record = {});

// The host's repr() of a value: None, True/False, integers (big ones too) in decimal,
// floats as py_float_repr, texts as py_str_repr, lists as
// "[item, item]" and objects as "{'key': value, 'key': value}" with keys in
// insertion order, e.g. "[{'type': 'text', 'text': 'hi'}]".
// Binary values print as the host's bytes form (b'...'). Never throws on a
// well-formed value.
std::string py_repr(const Value& value);

// The host's str() of a value: a text as it is (no quotes), anything else as
// py_repr ("True", "None", "2.0", "['a', 'b']").
std::string py_str(const Value& value);

// The host's repr() of a float: the shortest text that reads back to the
// same double; integral values keep ".0" ("2.0"); exponent form when the
// decimal exponent is below -4 or at least 16 ("1e-05", "1.5e+16", "1e+16"),
// with a sign and at least two exponent digits; "inf", "-inf", "nan";
// "-0.0" for negative zero.
std::string py_float_repr(double value);

// The host's repr() of a text (UTF-8; invalid bytes read as U+FFFD): single
// quotes unless the text holds ' and no ", in which case double quotes.
// Escapes: \\, the quote in use, \t, \n, \r; other non-printable characters
// (see is_py_printable in text.hpp) as \xNN up to U+00FF, \uNNNN up to
// U+FFFF, \UNNNNNNNN above, in lower-case hex. Everything else is raw.
std::string py_str_repr(std::string_view text);

// The host's ascii() of a printed form: `text` (UTF-8, as py_repr gives it)
// with every non-ASCII character written as \xNN up to U+00FF, \uNNNN up to
// U+FFFF and \UNNNNNNNN above, in lower-case hex; so
// py_ascii_escape(py_repr(v)) is the host's ascii(v).
std::string py_ascii_escape(std::string_view text);

// The host's name of a value's type, as its error texts print it:
// "NoneType", "bool", "int" (big integers too), "float", "str", "list",
// "dict" ("bytes" for another binary value).
std::string py_type_name(const Value& value);

}  // namespace support
