// JSON text: the writer compared with python3.11's json.dumps of the same
// texts read by json.loads, strict-parser error cases, and deep nesting.
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/testing/python_reference.hpp"

namespace support {
namespace {

// Each text is read by parse_json and written twice. The expected strings come from the host
// running the same two json.dumps calls over json.loads of that text, so the writer is checked
// against the host for both ensure_ascii settings. The cases include the uint64 maximum and the
// int64 minimum, integers just past them, a 400-digit integer, "1e-400", which underflows to zero,
// a zero mantissa with a huge exponent, which stays a signed zero, and duplicate keys.
TEST(JsonText, MatchesPython_JsonLoadsThenDumps) {
  const std::vector<std::string> texts = {
      "null", "true", "false", "0", "-7", "18446744073709551615", "-9223372036854775808",
      "2.0", "2", "1e16", "1E+16", "1e-5", "0.1", "-0.0", "1.5e300", "123456789.125",
      // Integers beyond 64 bits keep their digits, beyond the double range too.
      "18446744073709551616", "-9223372036854775809", "[123456789012345678901234567890, 1]",
      std::string(400, '9'), "1e-400", "-0.0000e999999999999",
      R"("")", R"("/ not escaped")",
      R"("\" \\ \/ \n \r \t \b \f \u0001 \u001f \u007f \u0080")",
      R"("é\u2028\u2029😀 日本 \ud83d\ude00 \u00e9")",
      "[]", "{}", " \t\r\n[1,2 , 3]\n", R"([[], {}, [{}], {"a": []}])",
      R"({"b": 1, "a": 2, "c": {"z": null, "y": [true, false]}})",
      R"({"a": 1, "b": 2, "a": 3})",            // duplicate key: last value, first position
      R"({"k": {"x": 1}, "k": [2]})",
      R"({"é": "ü", "\u0000": "\u0000"})"};
  // expected[i] holds the two host outputs for texts[i], in the order of the list expression: [0]
  // with ensure_ascii=False, [1] with the default.
  const auto expected = testing::eval_each(
      "[json.dumps(json.loads(s), ensure_ascii=False), json.dumps(json.loads(s))]", texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Value v = parse_json(texts[i]);
    EXPECT_EQ(dump_json(v), expected[i][0]) << texts[i];
    EXPECT_EQ(dump_json(v, true), expected[i][1]) << texts[i];
    // No text here yields NaN or infinity, so every written text is strict JSON and must parse
    // back to an equal Value, big integers included.
    EXPECT_EQ(parse_json(dump_json(v)), v) << "reads back what it writes: " << texts[i];
  }
}

// Unlike the test above, this one does not read its output back: infinity is written as the
// literal Infinity, which parse_json rejects. "0.1e310" overflows only through its exponent, and
// the 400 nines with ".5" are a float because of the fraction, so they become minus infinity
// instead of keeping their digits.
TEST(JsonText, MatchesPython_NumbersBeyondTheDoubleRangeReadAsInfinity) {
  const std::vector<std::string> texts = {
      "1e400", "-1e400", "1E+400", "0.1e310", "-" + std::string(400, '9') + ".5", "1e99999999999999999999",
      R"({"confidence": 1e400, "n": [2, -1e309, 3]})"};
  const auto expected = testing::eval_each("json.dumps(json.loads(s))", texts);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(dump_json(parse_json(texts[i])), expected[i]) << texts[i];
  // Checks the stored double itself, not just its printed form.
  EXPECT_TRUE(std::isinf(parse_json("1e400").get<double>()));
}

TEST(JsonText, WritesNonFiniteFloatsAsPythonLiterals) {
  const double inf = std::numeric_limits<double>::infinity();
  // Three doubles make a list Value. parse_json cannot produce NaN or infinity, so they are built
  // directly.
  const Value v = {std::numeric_limits<double>::quiet_NaN(), inf, -inf};
  EXPECT_EQ(dump_json(v), "[NaN, Infinity, -Infinity]");
}

TEST(JsonText, WritesInvalidUtf8AsReplacementCharacter) {
  // The literal is split after "\xff" so that the hex escape does not swallow the 'b', which is
  // itself a hex digit.
  EXPECT_EQ(dump_json(Value("a\xff" "b")), "\"a\uFFFDb\"");
  EXPECT_EQ(dump_json(Value("a\xff" "b"), true), R"("a\ufffdb")");
}

TEST(JsonText, BinaryIsATypeError) {
  try {
    dump_json(Value::binary({1, 2}));
    // Reached only if dump_json returns normally.
    FAIL() << "no error";
  } catch (const TypeError& error) {
    EXPECT_STREQ(error.what(), "Object of type bytes is not JSON serializable");
  }
}

// Every text must throw JsonDecodeError: empty and blank input, nonstandard literals, trailing
// commas, comments, raw control characters inside strings, two values, single quotes, unquoted
// keys, a leading zero, a lone surrogate escape, unclosed input, vertical tab (not JSON white
// space), and malformed syntax around an overflowing number.
TEST(JsonText, RejectsWhatIsNotStrictJson) {
  const char* texts[] = {
      "", " ", "NaN", "Infinity", "-Infinity", "[1,]", R"({"a": 1,})", "// c\n1", "/* c */ 1",
      "\"a\x01z\"", "\"\t\"", "1 2", "[1] x", "\xef\xbb\xbf" "1", "\"\xff\"", "'a'", "{a: 1}", "01",
      R"("\ud800")", "[", "\"abc", "\v1", "\xc2\xa0" "1", "[1 2]", "tru", "{\"a\" 1}", "1e400x",
      "[1e400 1]", "{1e400: 1}", "-1e400.5", "1.e400"};
  for (const char* text : texts) {
    try {
      parse_json(text);
      // ADD_FAILURE, not FAIL, so the loop goes on to the remaining texts after one is wrongly
      // accepted.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const JsonDecodeError& error) {
      EXPECT_NE(std::string(error.what()), "") << text;
      EXPECT_EQ(type_name(error), "JSONDecodeError");
    }
  }
}

// Messages are pinned exactly. Line and column are 1-based and point at the offending character:
// in "[1,]", column 4 is the ']'.
TEST(JsonText, ErrorCarriesTheParserMessage) {
  // Returns "no error" when parsing succeeds, so a missing throw shows up as a mismatch rather
  // than ending the test.
  const auto message = [](std::string_view text) {
    try {
      parse_json(text);
    } catch (const JsonDecodeError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message("NaN"),
            "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
            "last read: 'N'");
  EXPECT_EQ(message("[1,]"),
            "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; "
            "expected '[', '{', or a literal");
  EXPECT_EQ(message("\xef\xbb\xbf{}"), "parse error at byte 1: unexpected UTF-8 byte-order mark");
  // Around a number beyond the double range, positions are those of the text.
  EXPECT_EQ(message("[1e400 1]"),
            "parse error at line 1, column 8: syntax error while parsing array - unexpected number literal; "
            "expected ']'");
}

// Exactly kMaxJsonDepth nested arrays are accepted, and one more is rejected. A million unclosed
// brackets must fail through the depth check, not a stack overflow.
TEST(JsonText, DeepNestingIsBoundedNotACrash) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_NO_THROW(parse_json(nested(kMaxJsonDepth, '[', ']')));
  EXPECT_THROW(parse_json(nested(kMaxJsonDepth + 1, '[', ']')), JsonDecodeError);
  EXPECT_THROW(parse_json(std::string(1'000'000, '[')), JsonDecodeError);
  std::string objects;
  // Runs kMaxJsonDepth + 1 times, so the objects nest one level past the limit. This shows that
  // objects count toward the same depth as arrays.
  for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) objects += R"({"a":)";
  EXPECT_THROW(parse_json(objects + "1" + std::string(kMaxJsonDepth + 1, '}')), JsonDecodeError);
  // Brackets inside texts are not nesting, escaped quotes do not end a text.
  const std::string in_text = "[\"\\\"" + std::string(5000, '[') + "\"]";
  // The JSON string is an escaped quote followed by 5000 '[', so it decodes to 1 + 5000 = 5001
  // characters.
  EXPECT_EQ(parse_json(in_text)[0].get<std::string>().size(), 5001u);
  // The deepest accepted value prints without trouble.
  EXPECT_EQ(dump_json(parse_json(nested(kMaxJsonDepth, '[', ']'))), nested(kMaxJsonDepth, '[', ']'));
}

TEST(JsonText, IntegersBeyondSixtyFourBitsKeepTheirDigits) {
  const Value v = parse_json("[18446744073709551616, -9223372036854775809, 18446744073709551615]");
  EXPECT_TRUE(is_big_integer(v[0]));
  EXPECT_EQ(big_integer_digits(v[1]), "-9223372036854775809");
  // 18446744073709551615 still fits uint64, so it stays an ordinary unsigned number, not a big
  // integer.
  EXPECT_TRUE(v[2].is_number_unsigned());
  EXPECT_EQ(dump_json(v), "[18446744073709551616, -9223372036854775809, 18446744073709551615]");
  EXPECT_EQ(v, parse_json(dump_json(v)));
  // Where a float is wanted, the host's float() of the integer.
  EXPECT_EQ(number_as_double(v[0]), 18446744073709551616.0);
  EXPECT_EQ(number_as_double(parse_json("-1" + std::string(30, '0'))), -1e30);
  // A 401-digit integer is beyond the double range, so the conversion throws overflow_error
  // instead of yielding infinity.
  EXPECT_THROW(number_as_double(parse_json("1" + std::string(400, '0'))), std::overflow_error);
  // A string Value is not a number, so there is no double to give.
  EXPECT_EQ(number_as_double(Value("1")), std::nullopt);
}

}  // namespace
}  // namespace support
