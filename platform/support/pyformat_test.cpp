/*
 * Checks py_format against the host's `%` formatting in three ways. A table of rows pairs each
 * produced text with the host's expected text and the same call written in host syntax. One test
 * compares the produced texts with the expected ones. Another runs python3 on the host-syntax
 * column, so the expected column is itself checked against the host. A list of failing calls
 * checks which exception type and message each bad format or argument raises, and a last test
 * shows that an argument full of `%` sequences is inserted as written rather than read as a
 * format.
 */
#include "support/pyformat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/testing/python_reference.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace {

using support::py_format;
using support::Value;

// One formatting case: what we produce, what the host prints, and the same
// call written in the host's language (checked by the python3 test below).
struct Row {
  // The text py_format produced, computed when the table is built rather than when the test
  // compares it.
  std::string got;
  // What the host prints; TableAgreesWithPython3 checks this column, not `got`.
  std::string expected;
  // Kept for failure messages and as the source of the format literal in the python3 script.
  std::string fmt;
  // The argument tuple in host syntax, spliced after ` % ` in the script, so it must be a valid
  // host expression, e.g. "(True, False)" or "()" for none.
  std::string py_args;
};

// The parameter order (expected, py_args, fmt, args) differs from Row's field order. __VA_OPT__
// drops the comma when no arguments follow, so the "100%% done" row calls py_format(fmt) alone.
#define ROW(expected, py_args, fmt, ...) \
  Row { py_format(fmt __VA_OPT__(, ) __VA_ARGS__), expected, fmt, py_args }

// Each call builds fresh Values and rows. FormatArg only refers to its arguments, but every
// py_format call completes inside its ROW, while these locals are still alive.
std::vector<Row> table() {
  const Value dict = Value::parse(R"({"a": [1, null, true], "b": "x"})");
  const Value blocks = Value::parse(R"([{"type": "text", "text": "hi"}])");
  const Value text_value = "it's";
  const double inf = std::numeric_limits<double>::infinity();
  // One row passes -nan and another nan; the host drops a NaN's sign, so they print "nan" and
  // "+nan" under %f and %+f.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Integers beyond 64 bits reach py_format only as Values. The row checks them under %d, %s, %x,
  // %#o and %.3e, e.g. -2**64 under %x gives "-10000000000000000".
  const Value big = support::big_integer("123456789012345678901234567890");
  const Value negative_big = support::big_integer("-18446744073709551616");
  return {
      ROW("True False None", "(True, False, None)", "%s %s %s", true, false, nullptr),
      ROW("1 0", "(True, False)", "%d %d", true, false),
      ROW("-2 3 -3", "(-2.7, 3.9, -3)", "%d %i %u", -2.7, 3.9, -3),
      ROW("100000000000000000000", "(1e20,)", "%d", 1e20),
      ROW("18446744073709551615 -9223372036854775808", "(2**64-1, -2**63)", "%d %d",
          std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min()),
      ROW("123456789012345678901234567890 -18446744073709551616 -10000000000000000 "
          "0o143564417755415637016711617605322 1.235e+29",
          "(123456789012345678901234567890, -2**64, -2**64, 123456789012345678901234567890, "
          "123456789012345678901234567890)",
          "%d %s %x %#o %.3e", big, negative_big, negative_big, big, big),
      ROW("2.0 1e+16 1e-05 0.1", "(2.0, 1e16, 1e-05, 0.1)", "%s %s %s %r", 2.0, 1e16, 1e-5, 0.1),
      ROW("0 2 4 12 14", "(0.5, 2.5, 3.5, 12.5, 13.5)", "%.0f %.0f %.0f %.0f %.0f", 0.5, 2.5, 3.5, 12.5, 13.5),
      ROW("0.2 0.3 2.67 46%", "(0.25, 0.35, 2.675, 45.6)", "%.1f %.1f %.2f %.0f%%", 0.25, 0.35, 2.675, 45.6),
      ROW("0.333333 2", "(1/3, 2.5)", "%f %.f", 1.0 / 3, 2.5),
      ROW("100% done", "()", "100%% done"),
      ROW("\"it's\" 'a\"b\\'c' 'plain' 'tab\\there'", "(\"it's\", 'a\"b\\'c', 'plain', 'tab\\there')", "%r %r %r %r",
          std::string("it's"), "a\"b'c", std::string_view("plain"), "tab\there"),
      ROW("{'a': [1, None, True], 'b': 'x'}", "({'a': [1, None, True], 'b': 'x'},)", "%s", dict),
      ROW("[{'type': 'text', 'text': 'hi'}]", "([{'type': 'text', 'text': 'hi'}],)", "%r", blocks),
      ROW("it's \"it's\"", "(\"it's\", \"it's\")", "%s %r", text_value, text_value),
      ROW("['a', 'b']", "(['a', 'b'],)", "%s", Value(std::vector<std::string>{"a", "b"})),
      ROW("   42|42   |-0042|+0003", "(42, 42, -42, 3)", "%5d|%-5d|%05d|%+05d", 42, 42, -42, 3),
      ROW("ab        |        cd|   ab", "('ab', 'cd', 'ab')", "%-10s|%10s|%05s", "ab", "cd", "ab"),
      ROW("    é|éà", "('é', 'éàü')", "%5s|%.2s", "é", "éàü"),
      ROW("ff FF 0xff 10 0o10 -0xff 0x005", "(255, 255, 255, 8, 8, -255, 5)", "%x %X %#x %o %#o %#x %#.3x", 255, 255,
          255, 8, 8, -255, 5),
      ROW("+5  5 -005", "(5, 5, -5)", "%+d % d %.3d", 5, 5, -5),
      ROW("   7|7   |3.14", "(4, 7, 4, 7, 2, 3.14159)", "%*d|%-*d|%.*f", 4, 7, 4, 7, 2, 3.14159),
      ROW("1.234568e+04 1e-05 100000 1e+06", "(12345.678, 1e-05, 100000.0, 1e6)", "%e %g %g %g", 12345.678, 1e-5,
          100000.0, 1e6),
      ROW("00inf nan -INF +nan", "(float('inf'), float('nan'), float('-inf'), float('nan'))", "%05f %f %F %+f", inf,
          -nan, -inf, nan),
      ROW("None x None", "(None, 'x', None)", "%s %s %s", std::optional<int>{}, std::optional<std::string>("x"),
          static_cast<const char*>(nullptr)),
      ROW("3 7.0", "(3, 7.0)", "%ld %s", 3L, 7.0f),
      ROW("a é 😀 A \x01", "('a', 'é', '😀', 65, True)", "%c %c %c %c %c", "a", "é", "😀", 65, true),
      ROW("    é|a    |é|x😀", "('é', 97, 'é', 'x', 0x1F600)", "%5c|%-5c|%.0c|%c%c", "é", 97, "é", Value("x"),
          Value(0x1F600)),
      ROW("'\\xe9' ['\\xe9', 1] '\\U0001f600\\x7f' None 1.5|'\\x|     'x'",
          "('é', ['é', 1], '😀\\x7f', None, 1.5, 'é', 'x')", "%a %a %a %a %a|%.3a|%8a", "é",
          Value::parse(R"(["é", 1])"), "😀\x7f", nullptr, 1.5, "é", "x"),
      ROW("[MetricMonitor] tool 'x': 3 errors (12.2%)", "('x', 3, 12.25)", "[MetricMonitor] tool %r: %d errors (%.1f%%)",
          "x", 3, 12.25),
  };
}

// Streams the format on failure so a mismatch names its row.
TEST(PyFormatTest, FormatsLikeTheHost) {
  for (const Row& row : table()) EXPECT_EQ(row.got, row.expected) << row.fmt;
}

// Each case records the exception as "Type: text" under the host's exception name, so a wrong type
// and a wrong message both show up as a text mismatch.
TEST(PyFormatTest, ErrorsAreTypedWithTheHostsTexts) {
  struct Case {
    std::string what;
    std::string expected;  // "Type: text"
    std::string got;
  };
  // std::invalid_argument is reported as ValueError and std::overflow_error as OverflowError, the
  // names the host uses. "no error" marks a call that should have thrown; any other exception type
  // escapes the test.
  auto run = [](auto fn) -> std::string {
    try {
      fn();
      return "no error";
    } catch (const support::TypeError& e) {
      return std::string("TypeError: ") + e.what();
    } catch (const std::invalid_argument& e) {
      return std::string("ValueError: ") + e.what();
    } catch (const std::overflow_error& e) {
      return std::string("OverflowError: ") + e.what();
    }
  };
  // An empty array, printed by the host as list; only its case captures by reference, since the
  // other lambdas capture nothing.
  const Value list = Value::array();
  const Case cases[] = {
      {"too few", "TypeError: not enough arguments for format string", run([] { py_format("%s %s", "a"); })},
      {"too many", "TypeError: not all arguments converted during string formatting",
       run([] { py_format("%s", 1, 2); })},
      {"text to %d", "TypeError: %d format: a real number is required, not str", run([] { py_format("%d", "a"); })},
      {"text to %i", "TypeError: %i format: a real number is required, not str", run([] { py_format("%i", "x"); })},
      {"None to %d", "TypeError: %d format: a real number is required, not NoneType",
       run([] { py_format("%d", nullptr); })},
      {"list to %d", "TypeError: %d format: a real number is required, not list",
       run([&] { py_format("%d", list); })},
      {"float to %x", "TypeError: %x format: an integer is required, not float", run([] { py_format("%x", 1.5); })},
      {"text to %f", "TypeError: must be real number, not str", run([] { py_format("%f", "a"); })},
      {"mapping key", "TypeError: format requires a mapping", run([] { py_format("%(a)s", 1); })},
      {"text as *", "TypeError: * wants int", run([] { py_format("%*d", "a", 3); })},
      {"lone %", "ValueError: incomplete format", run([] { py_format("%"); })},
      {"width without letter", "ValueError: incomplete format", run([] { py_format("%5", 1); })},
      {"unknown letter", "ValueError: unsupported format character 'q' (0x71) at index 1",
       run([] { py_format("%q", 1); })},
      {"non-ASCII letter", "ValueError: unsupported format character '?' (0xe9) at index 3",
       run([] { py_format("ü %é", 1); })},
      {"% after a width", "ValueError: unsupported format character '%' (0x25) at index 2",
       run([] { py_format("%5%", 1); })},
      {"NaN to %d", "ValueError: cannot convert float NaN to integer",
       run([] { py_format("%d", std::numeric_limits<double>::quiet_NaN()); })},
      {"inf to %d", "OverflowError: cannot convert float infinity to integer",
       run([] { py_format("%d", std::numeric_limits<double>::infinity()); })},
      {"two characters to %c", "TypeError: %c requires int or char", run([] { py_format("%c", "ab"); })},
      {"float to %c", "TypeError: %c requires int or char", run([] { py_format("%c", 65.0); })},
      {"None to %c", "TypeError: %c requires int or char", run([] { py_format("%c", nullptr); })},
      {"code point too large for %c", "OverflowError: %c arg not in range(0x110000)",
       run([] { py_format("%c", 0x110000); })},
      {"negative code point for %c", "OverflowError: %c arg not in range(0x110000)", run([] { py_format("%c", -1); })},
  };
  // The `what` label identifies the failing case.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// The outside text includes %n, a mapping key and a trailing lone %, any of which would raise or
// misbehave as a format; as a %s argument it is copied unchanged.
TEST(PyFormatTest, OutsideTextAsAnArgumentIsNotAFormat) {
  const std::string outside = "%s %d %n %(x)s 100%";
  EXPECT_EQ(py_format("got: %s", outside), "got: %s %d %n %(x)s 100%");
}

// The expected column of the table is what python3 itself prints.
TEST(PyFormatTest, TableAgreesWithPython3) {
  // Without python3.11 the table is still checked by FormatsLikeTheHost, only not against the host
  // itself.
  if (!support::testing::python_available()) GTEST_SKIP() << "python3.11 not installed";
  const std::vector<Row> rows = table();
  std::string script = "import json, sys\nout = []\n";
  for (const Row& row : rows) {
    // The format travels as a Python text literal built from its code points.
    std::string literal = "''.join(map(chr, [";
    // Decoding fmt to code points keeps quotes, backslashes and non-ASCII characters out of the
    // literal's syntax; "%d" becomes ''.join(map(chr, [37,100,])), and the host accepts the
    // trailing comma.
    for (char32_t c : support::to_u32(row.fmt)) literal += std::to_string(static_cast<uint32_t>(c)) + ",";
    literal += "]))";
    // One append per row in table order, so the i-th output belongs to the i-th row.
    script += "out.append(" + literal + " % " + row.py_args + ")\n";
  }
  // The results go out as a JSON list to the file named by the script's second argument, with
  // UTF-8 so non-ASCII texts survive.
  script += "json.dump(out, open(sys.argv[2], 'w', encoding='utf-8'))\n";
  const support::Value printed = support::testing::run_python(script, nullptr);
  // An ASSERT, not an EXPECT: on a count mismatch the test stops before the loop indexes past
  // either vector.
  ASSERT_EQ(printed.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(printed[i].get<std::string>(), rows[i].expected) << rows[i].fmt;
  }
}

}  // namespace
