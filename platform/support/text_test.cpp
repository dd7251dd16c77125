// Text helpers compared with python3.11's own str methods on a table of texts
// (including invalid UTF-8, which both sides read as U+FFFD), plus the cases
// the comparison cannot express.
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/testing/python_reference.hpp"
#include "support/value.hpp"

namespace support {
namespace {

using testing::eval_each;

const std::vector<std::string> kTexts = {
    "",
    "plain",
    "  a b\t c  ",
    "\u200ba\u200b",                                    // ZERO WIDTH SPACE is not white space
    "\x1c\x1d\x1e\x1fx\u0085\u00a0\u1680\u2000\u200a\u202f\u205f\u3000",
    "a\r\nb\rc\nd\ve\ff\x1cg\x1dh\x1ei\x1fj\u0085k\u2028l\u2029m",  // every break; U+001F is none
    "line\n",                                           // a final break opens no line
    "\n\n",
    "x\r",
    "\r\r\n\n",
    "\u3000全角 テキスト\u3000",
    "ΟΔΟΣ ΣΑ Σ",                                        // final sigma
    "İstanbul",                                         // İ -> i + U+0307
    "S\u212aILL.md",                                    // KELVIN SIGN
    "ǅungla ß ΐ",
    "x-•x•- inner -x",
    "a\xff" "b\xc3",                                     // bad byte, truncated pair
    "\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80",         // overlong, surrogate, above U+10FFFF
    "\xf0\x9f\x98 \xf0\x9f\x98\x80 \x80",               // truncated and whole emoji, lone continuation
    "a long run of plain ASCII text, then \xc3\xa9t\xc3\xa9 and a bad byte \xff in the middle of more text",
};

TEST(Text, MatchesPython_StripSplitLinesLowerAndCuts) {
  const std::vector<std::string> names = {
      "strip", "lstrip", "rstrip", "split", "splitlines", "splitlines(True)", "lower",
      "strip(chars)", "lstrip(chars)", "rstrip(chars)", "len", "[:3]", "[2:5]", "to_u32"};
  const auto expected = eval_each(
      "[s.strip(), s.lstrip(), s.rstrip(), s.split(), s.splitlines(), s.splitlines(True), "
      "s.lower(), s.strip('x-•'), s.lstrip('x-•'), s.rstrip('x-•'), len(s), s[:3], s[2:5], "
      "[ord(c) for c in s]]",
      kTexts);
  for (std::size_t i = 0; i < kTexts.size(); ++i) {
    const std::string& s = kTexts[i];
    Value code_points = Value::array();
    for (const char32_t c : to_u32(s)) code_points.push_back(static_cast<std::uint32_t>(c));
    const Value actual = Value::array(
        {py_strip(s), py_lstrip(s), py_rstrip(s), py_split(s), splitlines(s), splitlines(s, true),
         py_lower(s), py_strip_chars(s, "x-•"), py_lstrip_chars(s, "x-•"),
         py_rstrip_chars(s, "x-•"), cp_len(s), cp_prefix(s, 3), cp_slice(s, 2, 5), code_points});
    for (std::size_t k = 0; k < names.size(); ++k) {
      EXPECT_EQ(actual[k], expected[i][k]) << names[k] << " of row " << i << ": " << py_str_repr(s);
    }
  }
}

TEST(Text, MatchesPython_FloatFromText) {
  const std::vector<std::string> texts = {
      "1", " 2.5 ", "\u30001e3\u2028", "-0", "+.5", "5.", ".", "-", "1_000.5", "1__0", "_1", "1_",
      "1_.5", "1._5", "1e1_0", "1e", "e5", "1e+", "1.5E-3", "inf", "-Infinity", "iNf", "nan", "-NaN",
      "infinit", "+inf ", "1e400", "-1e400", "1e-400", "0e999999999999", "0.0000e-99999", "0x10",
      "1 2", "١٢٣", "١.٥e١", "", "   ", "nan(1)", "1,5", "\u200b1", "1\x00", "4.9e-324",
      "2.4703282292062328e-324", "1.7976931348623157e308", "1.7976931348623159e308",
      "123456789012345678901234567890", "0.1", "00012", "1\xff"};
  const auto expected = eval_each("try_float(s)", texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto parsed = parse_py_float(texts[i]);
    const Value actual = parsed ? Value(py_float_repr(*parsed)) : Value(nullptr);
    EXPECT_EQ(actual, expected[i]) << "float(" << py_str_repr(texts[i]) << ")";
  }
}

TEST(Text, MatchesPython_PrintableAcrossBmpExceptNewerUnicode) {
  // python3.11 carries Unicode 14 and ICU a newer version, so the two may
  // differ only on characters python3.11 still calls unassigned (Cn).
  const auto expected = eval_each(
      "[[c for c in range(0x10000) if not chr(c).isprintable()], "
      "[c for c in range(0x10000) if __import__('unicodedata').category(chr(c)) == 'Cn']]",
      {""})[0];
  std::vector<bool> not_printable(0x10000), unassigned_in_python(0x10000);
  for (const auto& c : expected[0]) not_printable[c.get<std::size_t>()] = true;
  for (const auto& c : expected[1]) unassigned_in_python[c.get<std::size_t>()] = true;
  int differences = 0;
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (is_py_printable(c) == !not_printable[c] || unassigned_in_python[c]) continue;
    if (++differences <= 10) ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(differences, 0);
}

TEST(Text, PrintableOutsideBmp) {
  EXPECT_TRUE(is_py_printable(U'\U0001F600'));  // emoji (So)
  EXPECT_TRUE(is_py_printable(U'\U00020000'));  // CJK ideograph
  EXPECT_FALSE(is_py_printable(U'\U000E0001'));  // LANGUAGE TAG (Cf)
  EXPECT_FALSE(is_py_printable(U'\U000F0000'));  // private use (Co)
  EXPECT_FALSE(is_py_printable(0x10FFFF));        // unassigned
  EXPECT_FALSE(is_py_printable(0x110000));        // not a code point
}

TEST(Text, WhiteSpaceSetIsExactlyTheHosts) {
  std::u32string members;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (is_py_space(c)) members += c;
  }
  EXPECT_EQ(members, U"\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004"
                     U"\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000");
}

TEST(Text, EncodingReplacesWhatIsNotACodePoint) {
  EXPECT_EQ(to_utf8(U"a\U0001F600"), "a\xf0\x9f\x98\x80");
  EXPECT_EQ(to_utf8(std::u32string{0xD800, U'x', 0x110000}), "\uFFFDx\uFFFD");
  EXPECT_EQ(cp_slice("héllo wörld", 7, 100), "örld");
  EXPECT_EQ(cp_slice("héllo", 4, 2), "");
  EXPECT_EQ(cp_prefix("日本語", 2), "日本");
  EXPECT_EQ(cp_prefix("日本語", 10), "日本語");
}

}  // namespace
}  // namespace support
