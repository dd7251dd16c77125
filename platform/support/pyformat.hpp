// The host's printf-style `%` formatting (`fmt % (args...)`), with the host's
// printed forms of values: True/False, None, floats as the host prints them,
// texts quoted by %r, lists and dicts as the host prints them.
//
// The format is always a text the program wrote; outside text goes in as an
// argument ("%s"), never as the format.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace support {

// The same alias as support/value.hpp; only the forward declaration is
// needed here, so users of logging do not all pay for the JSON header.
// Include support/value.hpp to pass a Value or a type that converts to one.
using Value = nlohmann::ordered_json;

// One argument of py_format. It refers to the caller's object rather than
// copying it (texts and Values are not copied), so a FormatArg is only valid
// within the py_format / logging call it was made for; do not keep one.
// Accepted: bool; integers (not char, which would be ambiguous: pass a text
// or a number); floating point; texts (const char*, a null pointer is None;
// std::string; std::string_view); Value (and what converts to it, e.g. a
// std::vector<std::string> prints as a list); nullptr and std::nullopt as
// None; std::optional<X> as X or None.
class FormatArg {
 public:
  FormatArg(bool v) : v_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  FormatArg(char) = delete;
  template <std::floating_point T>
  FormatArg(T v) : v_(static_cast<double>(v)) {}
  FormatArg(const char* s) {
    if (s != nullptr) v_ = std::string_view(s);
  }
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}
  FormatArg(std::string_view s) : v_(s) {}
  FormatArg(const Value& v) : v_(&v) {}
  FormatArg(std::nullptr_t) {}
  FormatArg(std::nullopt_t) {}
  template <class X>
  FormatArg(const std::optional<X>& o) : FormatArg(o ? FormatArg(*o) : FormatArg(nullptr)) {}

  // The alternatives: None, bool, signed / unsigned integer, float, text,
  // Value.
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string_view, const Value*>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

// The host's `fmt % (args...)`. Conversions: %s (str: True, None, 2.0,
// ['a', 1]), %r (repr: texts quoted), %a (ascii(): %r with non-ASCII
// characters escaped, 'é' -> '\xe9'), %c (a text of one character, or an
// integer code point; a surrogate comes out as U+FFFD), %d %i %u (integers;
// a bool is 1/0, a float is truncated toward zero), %x %X %o (integers
// only), %f %F %e %E %g %G (correctly rounded on the binary value, ties to
// even as printf: "%.0f" of 2.5 is "2"), %% (a literal %). Flags `-` `+` ` `
// `#` `0`, a width and a precision (digits or `*`; %c ignores it), and
// length letters h l L (ignored) as in the host. Widths and %.Ns count code
// points.
// Errors, with the host's texts: support::TypeError for an argument of the
// wrong kind ("%d format: a real number is required, not str"), too few
// ("not enough arguments for format string") or too many ("not all arguments
// converted during string formatting") arguments, for "%(name)s" ("format
// requires a mapping") and for anything but one character or an integer
// given to %c ("%c requires int or char"); std::invalid_argument for a
// format error ("incomplete format", "unsupported format character 'q'
// (0x71) at index 1") or a NaN given to %d; std::overflow_error for an
// infinity given to %d and for an integer outside 0..0x10FFFF given to %c
// ("%c arg not in range(0x110000)").
std::string py_format_args(std::string_view fmt, std::initializer_list<FormatArg> args);

template <class... Args>
std::string py_format(std::string_view fmt, const Args&... args) {
  return py_format_args(fmt, {FormatArg(args)...});
}

}  // namespace support
