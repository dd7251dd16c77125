// JSON text: a strict parser front (BOM and nesting checks before nlohmann's
// parser runs) and a writer that produces python3's json.dumps text.
#include "support/json_text.hpp"

#include <cmath>

#include "support/text.hpp"

namespace support {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Throws JsonDecodeError if lists and objects nest deeper than
// kMaxJsonDepth anywhere in `text`. Brackets inside strings do not count.
// The scan agrees with the parser on every byte up to the parser's first
// error, so any nesting the parser would build is seen here first.
void check_depth(std::string_view text) {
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
    }
  }
}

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
  check_depth(text);
  try {
    return Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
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
}

std::string dump_json(const Value& value, bool ensure_ascii) {
  std::string out;
  append_json(out, value, ensure_ascii);
  return out;
}

}  // namespace support
