// Unicode text helpers with the host's rules: code-point counting and cuts,
// the host's white-space and line-break sets, full lower-casing and the
// printable test (from ICU's character data), and float-from-text.
#include "support/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace support {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Reads one code point of `s` at `i` and advances `i` past it. An ill-formed
// sequence yields U+FFFD and advances past its maximal subpart (the lead byte
// and the continuation bytes that were valid so far), so the next read starts
// at the offending byte.
char32_t decode_next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kReplacement;
  }
  for (int k = 0; k < need; ++k) {
    if (i >= s.size()) return kReplacement;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) return kReplacement;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

template <class Predicate>
std::string strip_where(std::string_view text, bool left, bool right, Predicate strippable) {
  const std::u32string s = to_u32(text);
  std::size_t begin = 0, end = s.size();
  if (left) while (begin < end && strippable(s[begin])) ++begin;
  if (right) while (end > begin && strippable(s[end - 1])) --end;
  return to_utf8(std::u32string_view(s).substr(begin, end - begin));
}

std::string strip_chars(std::string_view text, std::string_view chars, bool left, bool right) {
  const std::u32string set = to_u32(chars);
  return strip_where(text, left, right,
                     [&](char32_t c) { return set.find(c) != std::u32string::npos; });
}

std::u16string to_utf16(std::u32string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

// A float in ASCII after the sign, white space and underscores are dealt
// with: digits, an optional fraction, an optional exponent.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// For a well-formed decimal number whose value does not fit a double:
// infinity if its magnitude is large, zero if it is tiny.
double out_of_range_value(std::string_view s) {
  long long int_digits = 0;      // digits before the point
  long long first_nonzero = -1;  // index of the first non-zero digit
  long long index = 0;
  bool seen_point = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      seen_point = true;
      continue;
    }
    if (first_nonzero < 0 && s[i] != '0') first_nonzero = index;
    ++index;
    if (!seen_point) ++int_digits;
  }
  if (first_nonzero < 0) return 0.0;
  long long exponent = 0;
  if (i < s.size()) {
    ++i;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    for (; i < s.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The value is 0.d... times ten to this power.
  const long long magnitude = int_digits - first_nonzero + exponent;
  return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::size_t cp_len(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time (each one character), the rest decoded.
    std::uint64_t word = 0;
    if (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        n += sizeof word;
        continue;
      }
    }
    decode_next(text, i);
    ++n;
  }
  return n;
}

std::string cp_prefix(std::string_view text, std::size_t n) {
  return cp_slice(text, 0, n);
}

std::string cp_slice(std::string_view text, std::size_t start, std::size_t end) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t k = 0; k < end && i < text.size(); ++k) {
    const char32_t c = decode_next(text, i);
    if (k >= start) append_utf8(out, c);
  }
  return out;
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out += decode_next(text, i);
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_py_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string py_strip(std::string_view text) { return strip_where(text, true, true, is_py_space); }
std::string py_lstrip(std::string_view text) { return strip_where(text, true, false, is_py_space); }
std::string py_rstrip(std::string_view text) { return strip_where(text, false, true, is_py_space); }

std::string py_strip_chars(std::string_view text, std::string_view chars) {
  return strip_chars(text, chars, true, true);
}
std::string py_lstrip_chars(std::string_view text, std::string_view chars) {
  return strip_chars(text, chars, true, false);
}
std::string py_rstrip_chars(std::string_view text, std::string_view chars) {
  return strip_chars(text, chars, false, true);
}

std::vector<std::string> py_split(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decode_next(text, i);
    if (is_py_space(c)) {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      append_utf8(word, c);
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

std::vector<std::string> splitlines(std::string_view text, bool keepends) {
  std::vector<std::string> out;
  std::string line;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decode_next(text, i);
    if (!is_line_break(c)) {
      append_utf8(line, c);
      continue;
    }
    if (keepends) append_utf8(line, c);
    if (c == U'\r' && i < text.size() && text[i] == '\n') {
      ++i;
      if (keepends) line += '\n';
    }
    out.push_back(std::move(line));
    line.clear();
  }
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

std::string py_lower(std::string_view text) {
  const std::u16string src = to_utf16(to_u32(text));
  if (src.empty()) return {};
  std::u16string dest(src.size() + src.size() / 2 + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dest.data(), static_cast<int32_t>(dest.size()), src.data(),
                                   static_cast<int32_t>(src.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dest.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    dest.resize(static_cast<std::size_t>(n));
    return utf16_to_utf8(dest);
  }
  // Lower-casing of a well-formed buffer cannot fail but for lack of memory.
  throw std::bad_alloc();
}

bool is_py_printable(char32_t c) {
  if (c > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == U' ';
    default:
      return true;
  }
}

std::optional<double> parse_py_float(std::string_view text) {
  const std::u32string wide = to_u32(text);
  std::size_t begin = 0, end = wide.size();
  while (begin < end && is_py_space(wide[begin])) ++begin;
  while (end > begin && is_py_space(wide[end - 1])) --end;

  // To ASCII: any decimal digit becomes its ASCII digit, as the host allows.
  std::string s;
  for (std::size_t k = begin; k < end; ++k) {
    const char32_t c = wide[k];
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER) {
      s += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c)));
    } else {
      return std::nullopt;
    }
  }

  bool negative = false;
  std::string_view body(s);
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }

  // An underscore must stand between two digits; then it is dropped.
  std::string number;
  for (std::size_t k = 0; k < body.size(); ++k) {
    if (body[k] != '_') {
      number += body[k];
      continue;
    }
    const bool digit_before = k > 0 && body[k - 1] >= '0' && body[k - 1] <= '9';
    const bool digit_after = k + 1 < body.size() && body[k + 1] >= '0' && body[k + 1] <= '9';
    if (!digit_before || !digit_after) return std::nullopt;
  }
  if (!is_decimal_number(number)) return std::nullopt;

  double value = 0.0;
  const char* first = number.data();
  const char* last = first + number.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return sign * out_of_range_value(number);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return sign * value;
}

}  // namespace support
