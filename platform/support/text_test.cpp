// Text helpers compared with python3.11's own str methods on a table of texts
// (including invalid UTF-8, which both sides read as U+FFFD), plus the cases
// the comparison cannot express.
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <cstdint>
#include <random>
#include <stdexcept>

#include "support/detail/unicode15_additions.hpp"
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

// The table, then texts pieced together at random from white space, line
// breaks, capital sigmas in and out of word ends, long ASCII runs and
// ill-formed sequences, which the fast paths must read as the rest do.
std::vector<std::string> comparison_texts() {
  static const std::vector<std::string> pieces = {
      " ", "\n", "\r\n", "\r", "\t", "\u0085", "\u2028", "\u3000", "\u00a0", "x", "ab", "Z", "\u00e9", "\u65e5",
      "\u03a3", "A\u03a3", "\u03a3a", "'", ".", "\u0130", "\U0001F600", std::string(40, 'q'), "\xff", "\x80",
      "\xc3", "\xe2\x80", "\xf0\x9f\x98", "\xed\xa0\x80", "\xc3\xa9\x80"};
  std::vector<std::string> texts = kTexts;
  std::mt19937 rng(1301);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (std::size_t k = rng() % 12; k > 0; --k) text += pieces[rng() % pieces.size()];
    texts.push_back(text);
  }
  return texts;
}

TEST(Text, MatchesPython_StripSplitLinesLowerAndCuts) {
  const std::vector<std::string> texts = comparison_texts();
  const std::vector<std::string> names = {
      "strip", "lstrip", "rstrip", "split", "splitlines", "splitlines(True)", "lower",
      "strip(chars)", "lstrip(chars)", "rstrip(chars)", "len", "[:3]", "[2:5]", "to_u32", "strip(U+FFFD)"};
  const auto expected = eval_each(
      "[s.strip(), s.lstrip(), s.rstrip(), s.split(), s.splitlines(), s.splitlines(True), "
      "s.lower(), s.strip('x-•'), s.lstrip('x-•'), s.rstrip('x-•'), len(s), s[:3], s[2:5], "
      "[ord(c) for c in s], s.strip('\\ufffd ')]",
      texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& s = texts[i];
    Value code_points = Value::array();
    for (const char32_t c : to_u32(s)) code_points.push_back(static_cast<std::uint32_t>(c));
    const Value actual = Value::array(
        {py_strip(s), py_lstrip(s), py_rstrip(s), py_split(s), splitlines(s), splitlines(s, true),
         py_lower(s), py_strip_chars(s, "x-•"), py_lstrip_chars(s, "x-•"),
         py_rstrip_chars(s, "x-•"), cp_len(s), cp_prefix(s, 3), cp_slice(s, 2, 5), code_points,
         py_strip_chars(s, "\ufffd ")});
    for (std::size_t k = 0; k < names.size(); ++k) {
      EXPECT_EQ(actual[k], expected[i][k]) << names[k] << " of row " << i << ": " << py_str_repr(s);
    }
  }
}

TEST(Text, MatchesPython_LowerOfEveryCodePoint) {
  // Each code point python3.11 knows (it carries Unicode 14, ICU a newer
  // version), alone, so that a capital sigma has no neighbours.
  const Value expected = testing::run_python(R"(import json, sys, unicodedata
points = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF and unicodedata.category(chr(c)) != "Cn"]
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump([points, [chr(c).lower() for c in points]], f)
)", Value::array());
  const Value& points = expected[0];
  int differences = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto c = points[i].get<char32_t>();
    const std::string lowered = py_lower(to_utf8(std::u32string(1, c)));
    if (lowered != expected[1][i].get<std::string>() && ++differences <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c);
    }
  }
  EXPECT_EQ(differences, 0);
}

TEST(Text, LinesAsViewsAndValidCopy) {
  const std::string_view valid = "a\r\n\u00e9";
  EXPECT_EQ(ValidUtf8(valid).view().data(), valid.data());  // no copy
  const ValidUtf8 repaired("a\r\nb\xff\u2028c");
  const std::string_view text = repaired.view();
  EXPECT_EQ(text, "a\r\nb\ufffd\u2028c");
  EXPECT_EQ(splitlines_view(text), (std::vector<std::string_view>{"a", "b\ufffd", "c"}));
  EXPECT_EQ(splitlines_view(text, true), (std::vector<std::string_view>{"a\r\n", "b\ufffd\u2028", "c"}));
}

TEST(Text, LineWalkGivesTheLinesOfSplitlinesOneByOne) {
  for (const std::string& raw : comparison_texts()) {
    const ValidUtf8 text(raw);
    for (const bool keepends : {false, true}) {
      const LineWalk walk(text.view(), keepends);
      std::vector<std::string_view> walked;
      for (const std::string_view line : walk) walked.push_back(line);
      EXPECT_EQ(walked, splitlines_view(text.view(), keepends)) << py_str_repr(raw) << ", keepends " << keepends;
      EXPECT_EQ(walk.size(), walked.size());
    }
  }
}

// What strip keeps is checked many bytes at a time; it must judge (and
// repair) every text as the byte-by-byte reader does, wherever a sequence
// falls against the blocks it checks.
TEST(Text, StripKeepsWhatTheByteReaderReads) {
  const std::vector<std::string> well_formed = {"\u00e9", "\u4e2d", "\U0001F600", "\uffff", "\U0010FFFF",
                                                "\ud7ff", "\u0800", "\U00010000", "\u0080", "a"};
  const std::vector<std::string> ill_formed = {
      "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
      "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",
      "\xFF", "\xFE", "\x80", "\xBF\xBF", "\xC3", "\xE4\xB8", "\xF0\x9F\x98", "\xF0\x9F", "\xC3\xA9\xA9",
      "\xE4\xB8\xAD\x80", "\xF0\x9F\x98\x80\x80", "\xE4" "a", "\xF0\x9F\x98" "a", "\xC3\xC3"};
  // The texts hold no white space: strip keeps all of them.
  auto expect_as_reader = [](const std::string& text) {
    EXPECT_EQ(py_strip(text), std::string(ValidUtf8(text).view())) << ::testing::PrintToString(text);
  };
  std::mt19937 random(13);
  auto filler = [&](std::size_t n, bool wide) {
    std::string s;
    while (s.size() < n) s += wide && random() % 3 == 0 ? well_formed[random() % well_formed.size()] : "b";
    return s;
  };
  // Each sequence at every offset around the ends of blocks and slices, and
  // at the very end of the text.
  for (const std::size_t size : {40, 70, 140, 300, 8300, 16500}) {
    for (const bool wide : {false, true}) {
      const std::string base = filler(size, wide);
      for (const std::size_t edge : {std::size_t{32}, std::size_t{64}, std::size_t{128}, std::size_t{256},
                                     std::size_t{8192}, std::size_t{16384}, base.size()}) {
        if (edge > base.size()) continue;
        for (std::size_t back = 0; back <= 5 && back <= edge; ++back) {
          for (const auto* set : {&well_formed, &ill_formed}) {
            for (const std::string& sequence : *set) {
              std::string text = base;
              text.insert(edge - back, sequence);
              expect_as_reader(text);
              expect_as_reader(text.substr(0, edge - back + sequence.size()));  // it ends the text
            }
          }
        }
      }
    }
  }
  // Random bytes, mostly high ones, and random mixes of pieces.
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const std::size_t n = random() % 200;
    for (std::size_t k = 0; k < n; ++k) {
      switch (random() % 4) {
        case 0: text += static_cast<char>(0x80 | random() % 0x80); break;
        case 1: text += well_formed[random() % well_formed.size()]; break;
        case 2: text += ill_formed[random() % ill_formed.size()]; break;
        default: text += static_cast<char>(0x21 + random() % 0x5E); break;
      }
    }
    expect_as_reader(text);
  }
}

TEST(Text, MatchesPython_FloatFromText) {
  const std::vector<std::string> texts = {
      "1", " 2.5 ", "\u30001e3\u2028", "-0", "+.5", "5.", ".", "-", "1_000.5", "1__0", "_1", "1_",
      "1_.5", "1._5", "1e1_0", "1e", "e5", "1e+", "1.5E-3", "inf", "-Infinity", "iNf", "nan", "-NaN",
      "infinit", "+inf ", "1e400", "-1e400", "1e-400", "0e999999999999", "0.0000e-99999", "0x10",
      "1 2", "١٢٣", "١.٥e١", "", "   ", "nan(1)", "1,5", "\u200b1", "1\x00", "4.9e-324",
      "2.4703282292062328e-324", "1.7976931348623157e308", "1.7976931348623159e308",
      "123456789012345678901234567890", "0.1", "00012", "1\xff",
      // U+001C..U+001F are not stripped; other white space is.
      "\x1c" "1\x1f", "\x1c" "1", "1\x1f", "\u0085" "1.5\u3000\u2028", "\t\n\v\f\r 2 ",
      // A Unicode 15 digit (KAWI DIGIT ONE) is no digit to the host.
      "\U00011F51", "1\U0001E4F1"};
  const auto expected = eval_each("try_float(s)", texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto parsed = parse_py_float(texts[i]);
    const Value actual = parsed ? Value(py_float_repr(*parsed)) : Value(nullptr);
    EXPECT_EQ(actual, expected[i]) << "float(" << py_str_repr(texts[i]) << ")";
  }
}

TEST(Text, MatchesPython_IntFromText) {
  const std::vector<std::string> texts = {
      "3", "\u0663", "\u0661\u0662", " -12 ", "+0", "-0", "007", "1_000", "1__000", "_1", "1_", "+_1", "+ 1",
      "1.5", "0x10", "", "  ", "+", "\u00a0" "4\u3000", "\x1c" "3", "3\x1f", "\u200b" "3", "٣_٣",
      "\U00011F53", "9223372036854775807", "-9223372036854775808", "1\xff", "1e3", "\uff13"};
  const auto expected = eval_each("try_int(s)", texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto parsed = parse_py_int(texts[i]);
    const Value actual = parsed ? Value(std::to_string(*parsed)) : Value(nullptr);
    EXPECT_EQ(actual, expected[i]) << "int(" << py_str_repr(texts[i]) << ")";
  }
  // The host reads these too, but they do not fit 64 bits.
  for (const char* text : {"9223372036854775808", "-9223372036854775809", "99999999999999999999999"}) {
    EXPECT_THROW(parse_py_int(text), std::overflow_error) << text;
  }
}

// The code points where a property flips, from U+0000 (where it is false)
// on: a compact form of a set over the whole code space.
std::vector<std::uint32_t> flips(bool (*has)(char32_t)) {
  std::vector<std::uint32_t> out;
  for (char32_t c = 1; c < 0x110000; ++c) {
    if (has(c) != has(c - 1)) out.push_back(c);
  }
  return out;
}

TEST(Text, MatchesPython_PrintableOnEveryCodePoint) {
  const Value expected = eval_each(
      "[c for c in range(1, 0x110000) if chr(c).isprintable() != chr(c - 1).isprintable()]", {""})[0];
  EXPECT_EQ(Value(flips(is_py_printable)), expected);
}

// The table of Unicode 15 additions is exactly what python3.11 calls
// unassigned and ICU does not.
TEST(Text, MatchesPython_Unicode15AdditionsTable) {
  const Value unassigned_flips = eval_each(
      "[c for c in range(1, 0x110000) if (__import__('unicodedata').category(chr(c)) == 'Cn') != "
      "(__import__('unicodedata').category(chr(c - 1)) == 'Cn')]",
      {""})[0];
  std::vector<std::pair<char32_t, char32_t>> added;
  bool unassigned_in_python = false;
  auto next_flip = unassigned_flips.begin();
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (next_flip != unassigned_flips.end() && next_flip->get<char32_t>() == c) {
      unassigned_in_python = !unassigned_in_python;
      ++next_flip;
    }
    if (!unassigned_in_python || u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED) continue;
    if (!added.empty() && added.back().second + 1 == c) {
      added.back().second = c;
    } else {
      added.emplace_back(c, c);
    }
  }
  const std::vector<std::pair<char32_t, char32_t>> table(detail::kUnicode15Additions.begin(),
                                                         detail::kUnicode15Additions.end());
  EXPECT_EQ(added, table);
  EXPECT_TRUE(detail::is_unicode15_addition(0xCF3));
  EXPECT_FALSE(detail::is_unicode15_addition(0xCF4));
  EXPECT_FALSE(detail::is_unicode15_addition(0xCF2));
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
