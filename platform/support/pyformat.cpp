// The host's `%` formatting: one pass over the format, one conversion per
// placeholder. Floats go through snprintf (correctly rounded by the C
// library, as the host's own float formatting is); everything else is built
// here so that the host's printed forms and error texts come out exactly.
#include "support/pyformat.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "support/errors.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace support {
namespace {

// One parsed % directive. precision is empty only when no '.' appears; a bare '.' gives 0.
struct Placeholder {
  bool left = false;   // '-'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  bool zero = false;   // '0'
  size_t width = 0;
  std::optional<size_t> precision;
  char conv = 0;
};

// The host's type name of an argument, for error texts.
std::string arg_type_name(const FormatArg& arg) {
  // These are the host's type names that error texts show, e.g. "not str".
  struct Visitor {
    std::string operator()(std::monostate) const { return "NoneType"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(int64_t) const { return "int"; }
    std::string operator()(uint64_t) const { return "int"; }
    std::string operator()(double) const { return "float"; }
    std::string operator()(std::string_view) const { return "str"; }
    std::string operator()(const Value* v) const { return py_type_name(*v); }
  };
  return std::visit(Visitor{}, arg.get());
}

// A number as the host sees it for %d/%x/%f: an integer (sign and
// magnitude, so that the whole uint64 and int64 ranges fit) or a float.
struct Number {
  // magnitude and negative apply when is_float is false; real applies when it is true.
  bool is_float = false;
  bool negative = false;
  uint64_t magnitude = 0;
  double real = 0;
};

// Bools count as 0 or 1, as the host's bool is an int. Texts, None and other Values give nullopt,
// which callers turn into TypeError.
std::optional<Number> as_number(const FormatArg& arg) {
  auto from_signed = [](int64_t v) {
    Number n;
    n.negative = v < 0;
    // Negating in unsigned arithmetic avoids overflow at the int64 minimum: -9223372036854775808
    // gives magnitude 9223372036854775808, which fits uint64.
    n.magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return n;
  };
  auto from_unsigned = [](uint64_t v) {
    Number n;
    n.magnitude = v;
    return n;
  };
  auto from_double = [](double v) {
    Number n;
    n.is_float = true;
    n.real = v;
    return n;
  };
  const FormatArg::Variant& v = arg.get();
  if (const auto* b = std::get_if<bool>(&v)) return from_unsigned(*b ? 1 : 0);
  if (const auto* i = std::get_if<int64_t>(&v)) return from_signed(*i);
  if (const auto* u = std::get_if<uint64_t>(&v)) return from_unsigned(*u);
  if (const auto* d = std::get_if<double>(&v)) return from_double(*d);
  if (const auto* pv = std::get_if<const Value*>(&v)) {
    const Value& val = **pv;
    if (val.is_boolean()) return from_unsigned(val.get<bool>() ? 1 : 0);
    if (val.is_number_unsigned()) return from_unsigned(val.get<uint64_t>());
    if (val.is_number_integer()) return from_signed(val.get<int64_t>());
    if (val.is_number_float()) return from_double(val.get<double>());
    // As the host's float(int): the nearest double (strtod rounds correctly).
    if (is_big_integer(val)) return from_double(std::strtod(big_integer_digits(val).c_str(), nullptr));
  }
  return std::nullopt;
}

// The digits of the decimal magnitude `decimal` in `base`, by long division
// (for integers beyond 64 bits).
std::string big_digits_in_base(std::string decimal, int base, bool upper) {
  // Each pass divides the decimal string by base and prepends the remainder's digit. For "255" in
  // base 16: pass one gives quotient "15" and remainder 15 ('f'); pass two gives an empty quotient
  // and remainder 15, so the result is "ff".
  const char* table = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (decimal != "0") {
    std::string quotient;
    int remainder = 0;
    for (const char c : decimal) {
      const int current = remainder * 10 + (c - '0');
      // Quotient digits are appended only once a nonzero one has appeared, so no leading zeros
      // build up.
      if (!quotient.empty() || current >= base) quotient += static_cast<char>('0' + current / base);
      remainder = current % base;
    }
    out.insert(out.begin(), table[remainder]);
    decimal = quotient.empty() ? "0" : quotient;
  }
  // An input of "0" skips the loop and returns "0".
  return out.empty() ? "0" : out;
}

double to_double(const Number& n) {
  if (n.is_float) return n.real;
  const double m = static_cast<double>(n.magnitude);
  return n.negative ? -m : m;
}

std::string str_of(const FormatArg& arg) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    // py_float_repr keeps the host's float form, so 1.0 prints "1.0", not "1".
    std::string operator()(double d) const { return py_float_repr(d); }
    std::string operator()(std::string_view s) const { return std::string(s); }
    std::string operator()(const Value* v) const { return py_str(*v); }
  };
  return std::visit(Visitor{}, arg.get());
}

std::string repr_of(const FormatArg& arg) {
  if (const auto* s = std::get_if<std::string_view>(&arg.get())) return py_str_repr(*s);
  if (const auto* v = std::get_if<const Value*>(&arg.get())) return py_repr(**v);
  // Only texts and Values differ between str and repr here.
  return str_of(arg);  // None, bools and numbers print the same either way
}

// %c: a text of exactly one character, or an integer code point.
std::string char_of(const FormatArg& arg) {
  const FormatArg::Variant& v = arg.get();
  std::optional<std::string_view> text;
  if (const auto* s = std::get_if<std::string_view>(&v)) text = *s;
  if (const auto* pv = std::get_if<const Value*>(&v); pv != nullptr && (*pv)->is_string()) {
    text = (*pv)->get_ref<const std::string&>();
  }
  if (text) {
    // Length is counted in code points, so one multi-byte character passes, while "" or "ab" fail.
    const std::u32string c = to_u32(*text);
    if (c.size() != 1) throw TypeError("%c requires int or char");
    return to_utf8(c);
  }
  const std::optional<Number> n = as_number(arg);
  if (!n || n->is_float) throw TypeError("%c requires int or char");
  // Negative numbers and numbers above 0x10FFFF get the host's OverflowError text, not TypeError.
  if (n->negative || n->magnitude > 0x10FFFF) throw std::overflow_error("%c arg not in range(0x110000)");
  return to_utf8(std::u32string(1, static_cast<char32_t>(n->magnitude)));
}

// Pads `body` (already holding sign and prefix as `head`) to the width.
std::string pad(const Placeholder& ph, std::string_view head, std::string_view body, bool zero_allowed) {
  // Width is measured in code points, not bytes.
  const size_t len = cp_len(head) + cp_len(body);
  std::string out;
  if (len >= ph.width) {
    out.append(head);
    out.append(body);
  } else if (ph.left) {
    out.append(head);
    out.append(body);
    out.append(ph.width - len, ' ');
  } else if (ph.zero && zero_allowed) {
    out.append(head);
    out.append(ph.width - len, '0');
    out.append(body);
  } else {
    out.append(ph.width - len, ' ');
    out.append(head);
    out.append(body);
  }
  return out;
}

std::string sign_of(const Placeholder& ph, bool negative) {
  if (negative) return "-";
  // '+' wins over ' ' when both are given.
  if (ph.plus) return "+";
  if (ph.space) return " ";
  return "";
}

std::string digits_of(uint64_t magnitude, int base, bool upper) {
  if (magnitude == 0) return "0";
  const char* table = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (magnitude > 0) {
    out.insert(out.begin(), table[magnitude % static_cast<uint64_t>(base)]);
    magnitude /= static_cast<uint64_t>(base);
  }
  return out;
}

std::string format_integer(const Placeholder& ph, const FormatArg& arg) {
  const bool decimal = ph.conv == 'd' || ph.conv == 'i' || ph.conv == 'u';
  const int base = ph.conv == 'x' || ph.conv == 'X' ? 16 : ph.conv == 'o' ? 8 : 10;
  const auto* value = std::get_if<const Value*>(&arg.get());
  const bool big = value != nullptr && is_big_integer(**value);
  const std::optional<Number> n = as_number(arg);
  // Floats pass for %d/%i/%u and are truncated, but %x/%X/%o reject them. Big integers are exempt
  // because as_number turned them into doubles, although their digits are exact.
  if (!n || (n->is_float && !decimal && !big)) {
    const char* wanted = decimal ? "a real number" : "an integer";
    throw TypeError(std::string("%") + ph.conv + " format: " + wanted + " is required, not " + arg_type_name(arg));
  }
  bool negative = n->negative;
  std::string digits;
  if (big) {
    digits = big_integer_digits(**value);  // exact, not the nearest double
    // The sign comes from the stored digits, not from the rounded double.
    negative = digits[0] == '-';
    if (negative) digits.erase(0, 1);
    if (base != 10) digits = big_digits_in_base(digits, base, ph.conv == 'X');
  } else if (n->is_float) {
    if (std::isnan(n->real)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(n->real)) throw std::overflow_error("cannot convert float infinity to integer");
    // Truncates toward zero: -2.7 becomes -2.
    const double whole = std::trunc(n->real);
    negative = whole < 0;
    // The exact decimal digits of an integral double (the C library prints
    // them exactly), so 1e20 gives all 21 digits as the host does.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", std::fabs(whole));
    digits = buf;
  } else {
    digits = digits_of(n->magnitude, base, ph.conv == 'X');
  }
  // Precision is a minimum digit count: %.5d of 42 gives "00042".
  if (ph.precision && digits.size() < *ph.precision) digits.insert(0, *ph.precision - digits.size(), '0');
  std::string head = sign_of(ph, negative);
  if (ph.alt) {
    if (ph.conv == 'x') head += "0x";
    if (ph.conv == 'X') head += "0X";
    // Decimal conversions get no prefix from '#'.
    if (ph.conv == 'o') head += "0o";
  }
  return pad(ph, head, digits, true);
}

std::string format_float(const Placeholder& ph, const FormatArg& arg) {
  const std::optional<Number> n = as_number(arg);
  if (!n) throw TypeError("must be real number, not " + arg_type_name(arg));
  const double x = to_double(*n);
  const bool upper = ph.conv == 'F' || ph.conv == 'E' || ph.conv == 'G';
  if (!std::isfinite(x)) {
    // The host writes inf/nan itself: no "-nan", and the 0 flag pads with
    // zeros ("00inf").
    std::string body = std::isnan(x) ? "nan" : "inf";
    if (upper) body = std::isnan(x) ? "NAN" : "INF";
    // Only negative infinity gets a minus sign; NaN never takes one.
    return pad(ph, sign_of(ph, std::isinf(x) && x < 0), body, true);
  }
  // The directive is rebuilt for snprintf from the parsed fields, since '*' values are already
  // resolved. Width 0 adds no padding, and precision defaults to 6.
  std::string f = "%";
  if (ph.left) f += '-';
  if (ph.plus) f += '+';
  if (ph.space) f += ' ';
  if (ph.alt) f += '#';
  if (ph.zero) f += '0';
  f += std::to_string(ph.width);
  f += '.';
  f += std::to_string(ph.precision.value_or(6));
  f += ph.conv;
  // The first call measures the length. The buffer gets one extra byte for the terminator, which
  // the resize then drops.
  const int size = std::snprintf(nullptr, 0, f.c_str(), x);
  if (size < 0) throw std::invalid_argument("float format failed");
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), f.c_str(), x);
  out.resize(static_cast<size_t>(size));
  return out;
}

std::string format_text(const Placeholder& ph, std::string text) {
  // Precision cuts a text to that many code points, and zero_allowed false makes the '0' flag pad
  // with spaces.
  if (ph.precision) text = cp_prefix(text, *ph.precision);
  return pad(ph, "", text, false);
}

// The code point at byte offset i (for the "unsupported format character"
// text) and the host's index of it (in code points).
std::invalid_argument unsupported(std::string_view fmt, size_t i) {
  // Up to 4 bytes are enough to decode one UTF-8 character. Nonprintable characters show as '?',
  // with only the hex given.
  const std::u32string rest = to_u32(fmt.substr(i, 4));
  const char32_t c = rest.empty() ? U'?' : rest[0];
  char shown = (c >= 32 && c <= 126) ? static_cast<char>(c) : '?';
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(c));
  return std::invalid_argument(std::string("unsupported format character '") + shown + "' (" + hex + ") at index " +
                               std::to_string(cp_len(fmt.substr(0, i))));
}

}  // namespace

std::string py_format_args(std::string_view fmt, std::initializer_list<FormatArg> args) {
  const FormatArg* next = args.begin();
  // Arguments are consumed strictly left to right, '*' values included; running out throws
  // TypeError.
  auto take = [&]() -> const FormatArg& {
    if (next == args.end()) throw TypeError("not enough arguments for format string");
    return *next++;
  };
  // A '*' value must be an integer whose magnitude fits in int32, otherwise it throws.
  auto take_star = [&]() -> int64_t {
    const FormatArg& a = take();
    const std::optional<Number> n = as_number(a);
    if (!n || n->is_float) throw TypeError("* wants int");
    if (n->magnitude > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      throw std::overflow_error("width too big");
    }
    const int64_t m = static_cast<int64_t>(n->magnitude);
    return n->negative ? -m : m;
  };

  std::string out;
  size_t i = 0;
  const size_t size = fmt.size();
  while (i < size) {
    const size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    // Text between placeholders is copied as it is.
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    // A '%' at the very end of the format is incomplete.
    if (i >= size) throw std::invalid_argument("incomplete format");
    if (fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Arguments are positional only, so the mapping-key form "%(name)s" is refused.
    if (fmt[i] == '(') throw TypeError("format requires a mapping");

    Placeholder ph;
    // Flags may come in any order and repeat.
    for (; i < size; ++i) {
      const char c = fmt[i];
      if (c == '-') {
        ph.left = true;
      } else if (c == '+') {
        ph.plus = true;
      } else if (c == ' ') {
        ph.space = true;
      } else if (c == '#') {
        ph.alt = true;
      } else if (c == '0') {
        ph.zero = true;
      } else {
        break;
      }
    }
    if (i < size && fmt[i] == '*') {
      const int64_t w = take_star();
      // A negative '*' width means left alignment: -5 gives left alignment with width 5.
      if (w < 0) ph.left = true;
      ph.width = static_cast<size_t>(w < 0 ? -w : w);
      ++i;
    } else {
      for (; i < size && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
        ph.width = ph.width * 10 + static_cast<size_t>(fmt[i] - '0');
        if (ph.width > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
          throw std::invalid_argument("width too big");
        }
      }
    }
    if (i < size && fmt[i] == '.') {
      ++i;
      if (i < size && fmt[i] == '*') {
        const int64_t p = take_star();
        // A negative '*' precision is treated as 0.
        ph.precision = static_cast<size_t>(p < 0 ? 0 : p);
        ++i;
      } else {
        size_t p = 0;
        for (; i < size && fmt[i] >= '0' && fmt[i] <= '9'; ++i) {
          p = p * 10 + static_cast<size_t>(fmt[i] - '0');
          if (p > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::invalid_argument("precision too big");
          }
        }
        ph.precision = p;
      }
    }
    while (i < size && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    // The format ended before its conversion letter.
    if (i >= size) throw std::invalid_argument("incomplete format");

    ph.conv = fmt[i];
    const FormatArg& arg = take();  // the host takes the argument before it checks the letter
    switch (ph.conv) {
      case 's':
        out += format_text(ph, str_of(arg));
        break;
      case 'r':
        out += format_text(ph, repr_of(arg));
        break;
      case 'a':
        out += format_text(ph, py_ascii_escape(repr_of(arg)));
        break;
      case 'c':
        out += pad(ph, "", char_of(arg), false);
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        out += format_integer(ph, arg);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        out += format_float(ph, arg);
        break;
      default:
        throw unsupported(fmt, i);
    }
    // Steps past the conversion letter.
    ++i;
  }
  // Surplus arguments are an error too: "%s" with two arguments throws here after formatting.
  if (next != args.end()) throw TypeError("not all arguments converted during string formatting");
  return out;
}

}  // namespace support
