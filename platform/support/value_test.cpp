// Printed forms compared with python3.11's repr()/str()/bool() of the same
// values (the values travel to python3.11 as JSON text).
#include "support/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "support/json_text.hpp"
#include "support/testing/python_reference.hpp"

namespace support {
namespace {

using testing::eval_each;

// Checks the printed forms against a reference evaluator of the host language: eval_each runs one
// expression per input, with the input bound to s, and returns one result each. Cases cover repr,
// str, truth and type name of JSON values, float repr over listed and seeded random doubles, text
// repr of invalid UTF-8, bytes repr, and the three is_set overloads. Inputs travel as JSON or
// hexadecimal float text so both sides see the same value.
TEST(Value, MatchesPython_ReprStrAndTruth) {
  const std::vector<std::string> values = {
      R"([{"type": "text", "text": "hi"}])",
      "null", "true", "false", "0", "-5", "18446744073709551615", "-9223372036854775808",
      "0.0", "2.0", "1e16", "1e-05", "3600.0",
      R"("")", R"("plain")", R"("it's")", R"("say \"hi\"")", R"("both ' and \"")",
      R"("back\\slash\ttab\nnl\rcr")",
      R"("é\u200b\u0085\u2028\t\u0000\u007f")", R"("\u00ad\u00a0\u3000\ue000\uffff\ufeff")",
      R"("😀\udb40\udc01\udbc0\udc00")", R"("日本語 Ελληνικά")",
      R"(["\u0cf3 \ud83e\udeb7 \ud83e\udead", "\ud884\udf50"])",  // Unicode 15 additions are escaped
      "[]", "{}", "[0]", "[[]]", R"({"": null})", R"({"b": 1, "a": [true, null, 1.5, "x"]})",
      R"({"nested": {"k": {"deeper": ["'", "\""]}}})", "[0.0, false, \"\", {}]",
      // Integers beyond 64 bits, as JSON text brings them.
      "123456789012345678901234567890", "-9223372036854775809", R"({"big": [18446744073709551616]})"};
  // Each result row holds repr at index 0, str at 1, truth at 2 and type name at 3, matching the
  // four checks below.
  const auto expected = eval_each(
      "[repr(json.loads(s)), str(json.loads(s)), bool(json.loads(s)), type(json.loads(s)).__name__]", values);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value v = parse_json(values[i]);
    EXPECT_EQ(py_repr(v), expected[i][0]) << values[i];
    EXPECT_EQ(py_str(v), expected[i][1]) << values[i];
    EXPECT_EQ(is_set(v), expected[i][2].get<bool>()) << values[i];
    EXPECT_EQ(py_type_name(v), expected[i][3]) << values[i];
  }
}

TEST(Value, MatchesPython_TextReprOfInvalidUtf8) {
  const std::vector<std::string> texts = {"a\xff" "b", "\xc3\x28", "\xed\xa0\x80'", "\xf0\x9f\x98"};
  // The raw bytes go through unchanged, so both sides read the same malformed sequences.
  const auto expected = eval_each("repr(s)", texts);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(py_str_repr(texts[i]), expected[i]);
}

TEST(Value, MatchesPython_FloatRepr) {
  std::vector<double> values = {0.0, -0.0, 2.0, -1.25, 0.1, 1.0 / 3, 1e16, 1e15, 9999999999999998.0,
                                1.5e16, 1e-4, 1e-5, 0.00012345, 2.5e-5, 123456789012345680.0,
                                5e-324, 1.7976931348623157e308, 1e22, 3600.0, 100.0, 1234.5678,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  // A fixed seed keeps the random doubles identical on every run.
  std::mt19937_64 random(20261213);
  while (values.size() < 400) {
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Raw bit patterns reach every exponent; infinities and NaNs from them are dropped, since the
    // three special values are already listed.
    if (std::isfinite(d)) values.push_back(d);
    // Also ordinary magnitudes, where the fixed/exponent switch happens.
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 120)));
  }
  std::vector<std::string> hex_texts;
  for (const double d : values) {
    char buf[64];
    // %a prints the double exactly in hexadecimal, so float.fromhex rebuilds the same bits with no
    // decimal rounding.
    std::snprintf(buf, sizeof buf, "%a", d);
    hex_texts.emplace_back(buf);
  }
  const auto expected = eval_each("repr(float.fromhex(s))", hex_texts);
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(py_float_repr(values[i]), expected[i]) << hex_texts[i];
  }
}

TEST(Value, BytesReprAsTheHostPrintsThem) {
  // The bytes hold ' and no ", so double quotes are chosen and ' stays raw, while 0x00 and 0xff
  // become \x escapes.
  EXPECT_EQ(py_repr(Value::binary({0x00, '\'', 'A', 0xff, '\n'})), R"(b"\x00'A\xff\n")");
  // With " present single quotes are kept, so only the backslash needs a backslash.
  EXPECT_EQ(py_repr(Value::binary({'"', '\\'})), R"(b'"\\')");
}

TEST(Value, IsSetForAbsentValuesAndKeys) {
  const Value object = {{"empty", ""}, {"zero", 0.0}, {"one", 1}, {"flag", false}, {"list", {1}}};
  EXPECT_FALSE(is_set(static_cast<const Value*>(nullptr)));
  EXPECT_TRUE(is_set(&object));
  EXPECT_TRUE(is_set(object, "one"));
  EXPECT_TRUE(is_set(object, "list"));
  // An empty text, 0.0, false and a missing key all count as not set.
  for (const char* key : {"empty", "zero", "flag", "missing"}) EXPECT_FALSE(is_set(object, key)) << key;
  EXPECT_FALSE(is_set(Value::array({1}), "one"));
  EXPECT_TRUE(is_set(Value(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace support
