// JSON text: a strict parser front (BOM and nesting checks before nlohmann's
// parser runs) and a writer that produces python3's json.dumps text.
#include "support/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "support/text.hpp"

namespace support {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A number token the parser cannot take as written because it lies beyond
// the double range (nlohmann rejects it; the host reads it as infinity, or,
// written without fraction and exponent, as an exact integer).
struct OutOfRangeNumber {
  std::size_t index;   // its place among the text's number tokens
  std::size_t offset;  // its first byte
  std::string token;   // as written
};

// A number written without fraction or exponent (also a token of the
// lexer, whose decimal point may be the locale's).
bool is_integer_token(std::string_view token) {
  return token.find_first_not_of("-0123456789") == std::string_view::npos;
}

// Whether `token` is one JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i - start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  const std::size_t int_start = i;
  const std::size_t int_digits = digits();
  if (int_digits == 0 || (int_digits > 1 && token[int_start] == '0')) return false;
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == token.size();
}

// Whether the JSON number `token` is too large for a double (not too small:
// those read as zero or a subnormal, as nlohmann already does).
bool beyond_double_range(std::string_view token) {
  const std::string_view unsigned_token = token.substr(token[0] == '-' ? 1 : 0);
  double value = 0.0;
  const auto [end, error] = std::from_chars(unsigned_token.data(), unsigned_token.data() + unsigned_token.size(), value);
  if (error != std::errc::result_out_of_range) return false;
  // Out of range either way: the decimal exponent of the leading digit tells
  // overflow from underflow.
  const std::size_t exponent_at = unsigned_token.find_first_of("eE");
  const std::string_view mantissa = unsigned_token.substr(0, exponent_at);
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::size_t i = exponent_at + 1;
    const bool negative = unsigned_token[i] == '-';
    if (unsigned_token[i] == '+' || unsigned_token[i] == '-') ++i;
    for (; i < unsigned_token.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (unsigned_token[i] - '0');
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first_nonzero = mantissa.find_first_of("123456789");
  if (first_nonzero == std::string_view::npos) return false;  // zero
  const long long lead = first_nonzero < point ? static_cast<long long>(point - first_nonzero)
                                               : -static_cast<long long>(first_nonzero - point - 1);
  return lead + exponent > 0;
}

// Scans `text` once before the parser. Throws JsonDecodeError if lists and
// objects nest deeper than kMaxJsonDepth anywhere (brackets inside strings
// do not count), and collects the number tokens beyond the double range.
// The scan agrees with the parser on every byte up to the parser's first
// error, so any nesting the parser would build is seen here first, and the
// number tokens are those the parser reads, in the same order.
std::vector<OutOfRangeNumber> prescan(std::string_view text) {
  std::vector<OutOfRangeNumber> out_of_range;
  std::size_t numbers = 0;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        throw JsonDecodeError("parse error at byte " + std::to_string(i + 1) +
                              ": nesting deeper than " + std::to_string(kMaxJsonDepth) +
                              " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
      const std::string_view token = text.substr(i, end - i);
      if (is_json_number(token) && beyond_double_range(token)) {
        out_of_range.push_back({numbers, i, std::string(token)});
      }
      ++numbers;
      i = end - 1;
    }
  }
  return out_of_range;
}

// A valid JSON number of the same length as `token` that the parser takes
// ("-0.0000" for "-1e4000"), so that positions in its messages stay true.
// (Its messages quote only tokens the lexer rejects, never a stand-in.)
std::string stand_in_for(std::string_view token) {
  const std::size_t sign = token[0] == '-' ? 1 : 0;
  return std::string(token.substr(0, sign)) + "0." + std::string(token.size() - sign - 2, '0');
}

// Builds the value as nlohmann's own parser does, but keeps integers beyond
// 64 bits exact and reads the stand-ins of numbers beyond the double range
// as the host does.
class ValueBuilder : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  ValueBuilder(Value& result, const std::vector<OutOfRangeNumber>& out_of_range)
      : json_sax_dom_parser(result, /*allow_exceptions=*/true), out_of_range_(out_of_range) {}

  bool number_integer(number_integer_t value) {
    ++numbers_;
    return json_sax_dom_parser::number_integer(value);
  }
  bool number_unsigned(number_unsigned_t value) {
    ++numbers_;
    return json_sax_dom_parser::number_unsigned(value);
  }
  bool number_float(number_float_t value, const string_t& token) {
    const std::size_t index = numbers_++;
    std::string_view written = token;
    if (next_ < out_of_range_.size() && out_of_range_[next_].index == index) {
      written = out_of_range_[next_++].token;
      if (!is_integer_token(written)) {
        const double infinity = std::numeric_limits<double>::infinity();
        return json_sax_dom_parser::number_float(written[0] == '-' ? -infinity : infinity, token);
      }
    }
    // An integer the lexer could not hold in 64 bits.
    if (is_integer_token(written)) {
      Value digits = big_integer(written);
      return json_sax_dom_parser::binary(digits.get_binary());
    }
    return json_sax_dom_parser::number_float(value, token);
  }

 private:
  const std::vector<OutOfRangeNumber>& out_of_range_;
  std::size_t numbers_ = 0;  // number tokens read so far
  std::size_t next_ = 0;     // the next entry of out_of_range_
};

void append_u4(std::string& out, unsigned value) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

void append_string(std::string& out, const std::string& text, bool ensure_ascii) {
  out += '"';
  std::u32string raw;  // characters written as they are, encoded in one go
  const auto flush = [&] {
    out += to_utf8(raw);
    raw.clear();
  };
  for (const char32_t c : to_u32(text)) {
    if (c >= 0x20 && c != U'"' && c != U'\\' && (c < 0x7F || !ensure_ascii)) {
      raw += c;
      continue;
    }
    flush();
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\f': out += "\\f"; continue;
      default: break;
    }
    if (c <= 0xFFFF) {
      append_u4(out, c);
    } else {
      const char32_t v = c - 0x10000;
      append_u4(out, 0xD800 + (v >> 10));
      append_u4(out, 0xDC00 + (v & 0x3FF));
    }
  }
  flush();
  out += '"';
}

void append_json(std::string& out, const Value& value, bool ensure_ascii) {
  switch (value.type()) {
    case Value::value_t::null:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
      } else {
        out += py_float_repr(d);
      }
      return;
    }
    case Value::value_t::string:
      append_string(out, value.get_ref<const std::string&>(), ensure_ascii);
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_json(out, item, ensure_ascii);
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
        append_string(out, key, ensure_ascii);
        out += ": ";
        append_json(out, item, ensure_ascii);
      }
      out += '}';
      return;
    }
    case Value::value_t::binary:
      if (is_big_integer(value)) {
        out += big_integer_digits(value);
        return;
      }
      throw TypeError("Object of type bytes is not JSON serializable");
    case Value::value_t::discarded:
      throw TypeError("Object of type discarded is not JSON serializable");
  }
}

}  // namespace

Value parse_json(std::string_view text) {
  // nlohmann skips a leading byte-order mark; strict JSON text has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw JsonDecodeError("parse error at byte 1: unexpected UTF-8 byte-order mark");
  }
  const std::vector<OutOfRangeNumber> out_of_range = prescan(text);
  std::string patched;
  if (!out_of_range.empty()) {
    patched.assign(text);
    for (const auto& number : out_of_range) {
      patched.replace(number.offset, number.token.size(), stand_in_for(number.token));
    }
    text = patched;
  }
  Value result;
  ValueBuilder builder(result, out_of_range);
  try {
    Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/true,
                     /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& error) {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    std::string_view message(error.what());
    if (!message.empty() && message[0] == '[') {
      const auto close = message.find("] ");
      if (close != std::string_view::npos) message.remove_prefix(close + 2);
    }
    throw JsonDecodeError(std::string(message));
  }
  return result;
}

std::string dump_json(const Value& value, bool ensure_ascii) {
  std::string out;
  append_json(out, value, ensure_ascii);
  return out;
}

}  // namespace support
