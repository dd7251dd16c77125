// The host's printed forms of values: repr() and str() of None, booleans,
// numbers, texts, lists and mappings, and the "counts as set" test.
#include "support/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/errors.hpp"
#include "support/text.hpp"

namespace support {
namespace {

// Renders values the way the host language prints them: repr and str of None, booleans, integers
// (including big integers held as binary digit strings), floats, texts, bytes, lists and mappings,
// plus the host's truth test and type names. py_repr drives append_repr, which recurses through
// lists and objects and hands leaves to py_float_repr, py_str_repr or bytes_repr. Texts and bytes
// share pick_quote, is_plain_byte and append_escaped_byte for ASCII, and append_escape for wider
// code points. No state is kept between calls.
constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, unsigned long value, int digits) {
  // Emits exactly `digits` nibbles from the most significant down, zero-padded, so 0x7 with 2
  // digits gives "07"; bits above that width are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// \xNN, \uNNNN or \UNNNNNNNN for a code point, as the host escapes one.
void append_escape(std::string& out, char32_t c) {
  if (c <= 0xFF) {
    out += "\\x";
    append_hex(out, c, 2);
  } else if (c <= 0xFFFF) {
    out += "\\u";
    append_hex(out, c, 4);
  } else {
    out += "\\U";
    append_hex(out, c, 8);
  }
}

char pick_quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes only when the text has a single quote and no double quote; with both present
  // single quotes stay, and the single quotes inside get escaped.
  return has_single && !has_double ? '"' : '\'';
}

// Whether the byte stands for itself inside a printed text or bytes value
// quoted with `quote`.
bool is_plain_byte(unsigned char b, char quote) {
  // The quote in use and the backslash are excluded so append_escaped_byte prefixes them; the
  // other quote character passes through as plain.
  return b >= 0x20 && b < 0x7F && b != static_cast<unsigned char>(quote) && b != '\\';
}

// The escape of a byte that is not plain: the quote and the backslash behind
// a backslash, \t \n \r, every other one as \xNN.
void append_escaped_byte(std::string& out, unsigned char b) {
  switch (b) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\'':
    case '"':
    case '\\':
      // Reached only for the active quote or the backslash, since is_plain_byte lets the other
      // quote through unescaped.
      out += '\\';
      out += static_cast<char>(b);
      return;
    default:
      out += "\\x";
      append_hex(out, b, 2);
  }
}

std::string bytes_repr(const Value::binary_t& bytes) {
  // The bytes are viewed as text only so pick_quote can choose the quote.
  const std::string_view as_text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const char quote = pick_quote(as_text);
  std::string out = "b";
  out += quote;
  for (const std::uint8_t b : bytes) {
    if (is_plain_byte(b, quote)) {
      out += static_cast<char>(b);
    } else {
      append_escaped_byte(out, b);
    }
  }
  out += quote;
  return out;
}

void append_repr(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    // A discarded value prints like null.
    case Value::value_t::discarded:
      out += "None";
      return;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      out += py_float_repr(value.get<double>());
      return;
    case Value::value_t::string:
      out += py_str_repr(value.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      // Big integers share the binary type, so the subtype decides: digits print bare, e.g.
      // 123456789012345678901234567890, anything else as b'...'.
      out += is_big_integer(value) ? big_integer_digits(value) : bytes_repr(value.get_binary());
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        // Object keys are texts, so they print quoted exactly like string values.
        out += py_str_repr(key);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Value big_integer(std::string_view digits) {
  return Value::binary(Value::binary_t::container_type(digits.begin(), digits.end()), kBigIntegerSubtype);
}

bool is_big_integer(const Value& value) {
  // A binary value without a subtype, or with another subtype, is ordinary bytes.
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

std::string big_integer_digits(const Value& value) {
  const auto& bytes = value.get_binary();
  // The stored bytes are the decimal digits themselves, so copying them back gives the printed
  // text.
  return std::string(bytes.begin(), bytes.end());
}

std::optional<double> number_as_double(const Value& value) {
  if (value.is_number()) return value.get<double>();
  if (!is_big_integer(value)) return std::nullopt;
  const std::string digits = big_integer_digits(value);
  // strtod rounds the digit string to the nearest double; a magnitude past the double range gives
  // infinity, which becomes the overflow error below.
  const double rounded = std::strtod(digits.c_str(), nullptr);
  if (std::isinf(rounded)) throw std::overflow_error("int too large to convert to float");
  return rounded;
}

bool is_set(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return false;
    case Value::value_t::boolean:
      return value.get<bool>();
    case Value::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN counts as set, as in the host
    case Value::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Value::value_t::binary:
      return !value.get_binary().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !value.empty();
  }
  // Reached only for a type outside the listed cases.
  return false;
}

bool is_set(const Value* value) { return value != nullptr && is_set(*value); }

const Value& required_field(const Value& mapping, std::string_view key, std::string_view record) {
  const auto found = mapping.find(key);
  if (found != mapping.end()) return *found;
  if (!record.empty()) invalid_field(record, key, "Field required");
  throw ValidationError(py_str_repr(key));
}

bool is_set(const Value& object, std::string_view key) {
  // A non-object answers false instead of raising, unlike required_field, which needs an object.
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && is_set(*it);
}

std::string py_repr(const Value& value) {
  std::string out;
  append_repr(out, value);
  return out;
}

std::string py_str(const Value& value) {
  // A text is decoded and re-encoded rather than copied, so invalid UTF-8 comes out replaced the
  // same way py_str_repr reads it.
  if (value.is_string()) return to_utf8(to_u32(value.get_ref<const std::string&>()));
  return py_repr(value);
}

std::string py_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+16".
  char buf[64];
  // With no precision given, to_chars yields the shortest digits that read back to the same
  // double.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const auto e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  // from_chars accepts a leading '-' but not '+', so a '+' after the 'e' is stepped over first.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+'), sci.data() + sci.size(), exponent);

  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int n = static_cast<int>(digits.size());
  // Example: 1234.5678 gives "1.2345678e+03", so digits "12345678", exponent 3, point 4, printed
  // "1234.5678"; 1e-4 gives point -3, printed "0.0001".
  const int point = exponent + 1;  // the value is 0.<digits> times 10^point

  // Point -3 to 16 covers decimal exponents -4 through 15; 1e-5 (point -4) and 1e16 (point 17)
  // fall through to the exponent form.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // Pads the exponent to two digits (1e-05, 1e+16), while 1e+100 keeps all three.
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

std::string py_str_repr(std::string_view text) {
  const char quote = pick_quote(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  // ASCII, the bulk of most texts, byte by byte and runs of plain characters
  // in one append; from the first other byte on, character by character.
  std::size_t ascii_end = 0;
  std::size_t run_start = 0;
  // Plain bytes are not copied one by one: run_start marks the first byte not yet copied, and each
  // escape first flushes the run before it.
  for (; ascii_end < text.size(); ++ascii_end) {
    const auto b = static_cast<unsigned char>(text[ascii_end]);
    if (b >= 0x80) break;
    if (is_plain_byte(b, quote)) continue;
    out.append(text.substr(run_start, ascii_end - run_start));
    run_start = ascii_end + 1;
    append_escaped_byte(out, b);
  }
  // Flushes the pending plain run up to where the ASCII scan stopped.
  out.append(text.substr(run_start, ascii_end - run_start));
  std::u32string raw;  // printable non-ASCII characters, encoded in one go
  // Only the rest of the text from the first non-ASCII byte is decoded, so ASCII after that point
  // goes through the explicit branches below.
  for (const char32_t c : to_u32(text.substr(ascii_end))) {
    if (c > 0x7F && is_py_printable(c)) {
      raw += c;
      continue;
    }
    // Buffered printable characters are written before this one so the output keeps the text's
    // order.
    if (!raw.empty()) {
      out += to_utf8(raw);
      raw.clear();
    }
    // The quote and backslash are ASCII, so casting the code point back to char is exact.
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // What remains: control characters, DEL and non-printable non-ASCII such as U+200B or
      // U+0085.
      append_escape(out, c);
    }
  }
  out += to_utf8(raw);
  out += quote;
  return out;
}

std::string py_ascii_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : to_u32(text)) {
    // ASCII passes unchanged, controls included; in py_repr output those are already escaped.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string py_type_name(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "NoneType";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "int";
    case Value::value_t::number_float: return "float";
    case Value::value_t::string: return "str";
    case Value::value_t::array: return "list";
    case Value::value_t::object: return "dict";
    case Value::value_t::binary: return is_big_integer(value) ? "int" : "bytes";
    // A discarded value falls through to "object".
    case Value::value_t::discarded: break;
  }
  return "object";
}

}  // namespace support
