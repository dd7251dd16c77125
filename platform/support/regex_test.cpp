/*
 * Checks support::Regex in two ways: cases whose expected results are written out, and a table
 * whose finditer spans, sub results and split pieces are compared with python3's re. For the
 * table, each case goes to a Python script as JSON together with the PY_SPACE class text. The
 * script swaps that text back to `\s`, runs re, and turns its character offsets into UTF-8 byte
 * offsets so they compare directly with Match::start()/end(). The namespace-scope constant
 * kWordRun is shared by the first test and by several threads at once.
 */
#include "support/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/testing/python_reference.hpp"

namespace {

using support::Regex;
using support::RegexError;

// A namespace-scope constant, compiled when the test program loads, as the
// modules' pattern tables are.
const Regex kWordRun(R"(\w+)");

// Held as std::string so it can be joined with + into pattern texts. It is also sent to the Python
// script as py_space, so python3 sees `\s` wherever the C++ side spliced in this class.
const std::string kPySpace(support::PY_SPACE);

TEST(RegexTest, NamespaceScopeConstantIsUsable) {
  const auto m = kWordRun.search("  naïve!");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "naïve");
  // The subject begins with two spaces, so the word starts at byte 2; its six bytes then end it at
  // 8.
  EXPECT_EQ(m->start(), 2u);
  EXPECT_EQ(m->end(), 8u);  // byte offsets: ï is two bytes
}

// Behaviour on non-ASCII text that the modules rely on, with the expected
// results written out (they agree with python3's re).
TEST(RegexTest, UnicodeWordBoundariesAndCaseFolding) {
  // One row per expectation: `what` labels a failing row in the test output, and `found` is
  // whether search() finds anything.
  struct Case {
    const char* what;
    const char* pattern;
    int flags;
    const char* subject;
    bool found;
  };
  // The two "just do it" rows differ only in the character before j: U+0301 is not a word
  // character, so `\b` holds before j, while 请 is one, so it does not.
  const Case cases[] = {
      {"\\b does not split café", R"(\bcaf\b)", 0, "un café", false},
      {"\\b around café", R"(\bcafé\b)", 0, "un café noir", true},
      {"é is a word character", R"(caf\w)", 0, "café", true},
      {"a combining mark is not a word character", R"(\bjust do it\b)", 0, "\u0301just do it", true},
      {"a CJK letter is a word character", R"(\bjust do it\b)", 0, "请just do it", false},
      {"long s folds to s", "s", Regex::IGNORECASE, "\u017f", true},
      {"Kelvin sign folds to k", "k", Regex::IGNORECASE, "\u212a", true},
      {"Kelvin sign inside a class range", "[a-z]", Regex::IGNORECASE, "\u212a", true},
      {"sharp s folds to capital sharp s", "ß", Regex::IGNORECASE, "\u1e9e", true},
      {"sharp s does not fold to ss", "ß", Regex::IGNORECASE, "ss", false},
      {"no folding without the flag", "k", 0, "\u212a", false},
  };
  for (const Case& c : cases) {
    // A fresh Regex is compiled for each row, so each row's flags apply only to that row.
    EXPECT_EQ(Regex(c.pattern, c.flags).search(c.subject).has_value(), c.found) << c.what;
  }
}

TEST(RegexTest, PySpaceIsTheHostsWhiteSpaceSet) {
  // The anchors make the class match exactly one whole character; a subject such as "a" then fails
  // outright and is not found somewhere inside.
  const Regex space("^" + kPySpace + "$");
  for (const char* s : {"\t", "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\x1f", " ", "\u0085", "\u00a0",
                        "\u1680", "\u2000", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}) {
    EXPECT_TRUE(space.search(s)) << "should be white space: " << testing::PrintToString(std::string(s));
  }
  // U+180E and U+200B are the two exclusions named in the header; U+2060, U+FEFF, U+001B and a
  // letter are further characters outside the set.
  for (const char* s : {"\u180e", "\u200b", "a", "\x1b", "\u2060", "\ufeff"}) {
    EXPECT_FALSE(space.search(s)) << "should not be white space: " << testing::PrintToString(std::string(s));
  }
  // A pattern's \s is the same class (PCRE2's own leaves out U+001C and
  // takes U+180E).
  EXPECT_TRUE(Regex(R"(^\s$)").search("\x1c"));
  EXPECT_FALSE(Regex(R"(^\s$)").search("\u180e"));
}

TEST(RegexTest, LineFeedIsTheOnlyLineBreak) {
  // With MULTILINE, `^` matches only after LF, so neither CR nor U+2028 starts a new line.
  EXPECT_FALSE(Regex("^b", Regex::MULTILINE).search("a\rb"));
  EXPECT_FALSE(Regex("^b", Regex::MULTILINE).search("a\u2028b"));
  EXPECT_TRUE(Regex("^b", Regex::MULTILINE).search("a\nb"));
  // `.` excludes only LF, so it crosses a CR.
  EXPECT_EQ(Regex("a.b").search("xa\rb")->group(), "a\rb");
  EXPECT_FALSE(Regex("a.b").search("a\nb"));
  EXPECT_TRUE(Regex("a.b", Regex::DOTALL).search("a\nb"));
  // `$` may match before a final LF but not before CR LF, because CR is not a line break.
  EXPECT_FALSE(Regex("a$").search("a\r\n"));
  EXPECT_TRUE(Regex("a$").search("a\n"));
}

TEST(RegexTest, SearchMatchAndFullmatchPositions) {
  const Regex re("b+");
  // Offset 3 is the 'c' of "abbcb", so the first b at or after it is at byte 4.
  EXPECT_EQ(re.search("abbcb", 3)->start(), 4u);
  EXPECT_FALSE(re.match("abb"));
  EXPECT_EQ(re.match("abb", 1)->group(), "bb");
  EXPECT_FALSE(re.search("abb", 99));  // clamped to the end
  EXPECT_FALSE(Regex("^b").search("ab", 1));  // ^ still sees the text before pos
  // At offset 1, `\B` sees 'a' before and 'b' after, both word characters, so there is no boundary
  // and the match succeeds.
  EXPECT_TRUE(Regex("\\Bb").match("ab", 1));

  EXPECT_TRUE(Regex("a|ab").fullmatch("ab"));  // backtracks to reach the end
  EXPECT_FALSE(Regex("a").fullmatch("ab"));
  // The optional second group does not take part, yet the whole text is still covered.
  EXPECT_EQ(Regex("(a)(x)?b").fullmatch("ab")->group(1), "a");

  // é takes two bytes, so offset 1 falls on its second byte.
  EXPECT_THROW(re.search("éb", 1), RegexError);  // inside a character
}

TEST(RegexTest, MatchGroups) {
  // In "zab", group 1 is 'a' at byte 1 and group 3 is 'b' at bytes 2..3; group 2 finds no x.
  const auto m = Regex("(a)(x)?(b)").search("zab");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group_count(), 3);
  EXPECT_EQ(m->group(0), "ab");
  EXPECT_TRUE(m->matched(1));
  EXPECT_FALSE(m->matched(2));
  EXPECT_EQ(m->group(2), "");
  EXPECT_EQ(m->start(2), std::string::npos);
  EXPECT_EQ(m->end(2), std::string::npos);
  EXPECT_EQ(m->start(3), 2u);
  EXPECT_EQ(m->end(3), 3u);
  EXPECT_THROW(m->group(4), std::out_of_range);
  // Group numbers run from 0 to group_count(), so -1 is rejected just like 4.
  EXPECT_THROW(m->start(-1), std::out_of_range);
}

TEST(RegexTest, InvalidUtf8SubjectIsRepaired) {
  const Regex re("b");
  // The literal is split in two because a C++ hex escape would otherwise read the 'b' as a further
  // digit. After repair the text is 'a' (one byte), U+FFFD (three bytes), then 'b' at byte 4.
  const auto m = re.search("a\xff" "b");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 4u);  // offset in "a\uFFFDb"
  EXPECT_EQ(Regex("x").sub("y", "\xc3(x"), "\ufffd(y");
  // As the expected pieces show, each of the three leading bytes is repaired to its own U+FFFD.
  // The 'b' at the very end leaves an empty last piece.
  EXPECT_EQ(re.split("\xed\xa0\x80" "b"), (std::vector<std::string>{"\ufffd\ufffd\ufffd", ""}));
}

TEST(RegexTest, ErrorsAreRegexErrors) {
  EXPECT_THROW(Regex("(a"), RegexError);
  // 8 is not one of the Flags bits.
  EXPECT_THROW(Regex("a", 8), RegexError);
  EXPECT_THROW(Regex("\xff"), RegexError);  // a pattern must be UTF-8
  // Catastrophic backtracking hits the match limit instead of running on.
  EXPECT_THROW(Regex("(a+)+$").search(std::string(40, 'a') + "b"), RegexError);
  // Checks the exact message: offset 2 is the end of "(a", where the closing parenthesis is
  // missing, and the pattern is quoted as given.
  try {
    Regex("(a");
    FAIL() << "no error";
  } catch (const RegexError& e) {
    EXPECT_EQ(std::string(e.what()), "bad regex pattern at offset 2: missing closing parenthesis in \"(a\"");
  }
}

TEST(RegexTest, DeepBacktrackingBeyondTheJitStackStillMatches) {
  // Each repetition of the group leaves a backtracking point, so 200000 of them can outgrow the
  // JIT stack. The match must still be found, ending at the final 'c'.
  const std::string text = std::string(200000, 'a') + "c";
  const auto m = Regex("(?:a|b)*c").search(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end(), text.size());
}

TEST(RegexTest, ReplacementTemplateErrors) {
  const Regex re("(a)");
  struct Case {
    const char* repl;
    const char* error;
  };
  // The pattern has a single group, so 2 is out of range. 0o477 is 319, which exceeds the byte
  // range 0..255.
  const Case cases[] = {
      {"\\2", "invalid group reference 2"},
      {"\\g<2>", "invalid group reference 2"},
      {"\\g<x>", "unknown group name 'x'"},
      {"\\g1", "missing <"},
      {"\\g<1", "missing >, unterminated name"},
      {"\\g<>", "missing group name"},
      {"\\q", "bad escape \\q"},
      {"x\\", "bad escape (end of pattern)"},
      {"\\477", "octal escape value outside of range 0-0o377"},
  };
  for (const Case& c : cases) {
    try {
      re.sub(c.repl, "a");
      ADD_FAILURE() << "no error for " << c.repl;
    } catch (const RegexError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.repl;
    }
  }
}

TEST(RegexTest, SubCountAndSplitMaxsplit) {
  // A count of 2 replaces only the first two of the four matches.
  EXPECT_EQ(Regex("a").sub("-", "aaaa", 2), "--aa");
  // At most two splits give three pieces, and the last keeps its remaining comma.
  EXPECT_EQ(Regex(",").split("a,b,c,d", 2), (std::vector<std::string>{"a", "b", "c,d"}));
}

TEST(RegexTest, ConstantUsedFromSeveralThreads) {
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the elements are read only after every join, so
  // no lock is needed.
  std::vector<size_t> counts(4);
  for (size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&counts, t] {
      std::string text;
      for (int i = 0; i < 200; ++i) text += "wörd ";
      // The text repeats "wörd " 200 times, giving one `\w+` run per repetition.
      counts[t] = kWordRun.finditer(text).size();
    });
  }
  for (auto& th : threads) th.join();
  for (size_t c : counts) EXPECT_EQ(c, 200u);
}

// ---------------------------------------------------------------------------
// The same table run through python3's re: finditer spans, sub and split.

const char* const kPythonScript = R"PY(
import json, re, sys
cases = json.load(open(sys.argv[1], encoding='utf-8'))
flagmap = {1: re.I, 2: re.M, 4: re.S}
def b(s, i):
    return len(s[:i].encode('utf-8'))
out = []
for c in cases:
    flags = 0
    for bit, f in flagmap.items():
        if c['flags'] & bit:
            flags |= f
    pat = re.compile(c['pattern'].replace(c['py_space'], r'\s'), flags)
    s = c['subject']
    matches = []
    for m in pat.finditer(s):
        matches.append([None if m.start(g) < 0 else [b(s, m.start(g)), b(s, m.end(g))]
                        for g in range(pat.groups + 1)])
    out.append({'matches': matches,
                'sub': pat.sub(c['repl'], s),
                'split': ['' if p is None else p for p in pat.split(s)]})
json.dump(out, open(sys.argv[2], 'w', encoding='utf-8'), ensure_ascii=False)
)PY";

// One table row: a pattern with its Regex flags, a subject, and a replacement template for sub().
struct PyCase {
  std::string pattern;
  int flags;
  std::string subject;
  std::string repl;
};

std::vector<PyCase> python_table() {
  // These patterns are built with kPySpace in place of `\s`, so the script's swap gives python3 an
  // equivalent pattern.
  const std::string file_header = "^\\*{3}" + kPySpace + "*File:" + kPySpace + "*(.+?)" + kPySpace + "*$";
  const std::string search_replace = "<{7}" + kPySpace + "*SEARCH" + kPySpace + "*\\n(.*?)\\n" + kPySpace +
                                     "*={7}" + kPySpace + "*\\n(.*?)\\n" + kPySpace + "*>{7}" + kPySpace +
                                     "*REPLACE" + kPySpace + "*";
  return {
      {R"(\bcafé\b)", 0, "un café, cafés café_ x café", "[\\g<0>]"},
      {R"(\w+)", 0, "naïve 请just do it ²½ Ⅻ x_y \u0301just ٣٤", "<\\g<0>>"},
      {R"((?:s|k)+)", Regex::IGNORECASE, "\u017f\u212a kS ßẞ SK", "_"},
      {"ß", Regex::IGNORECASE, "ß ẞ ss SS", "x"},
      {"[a-z]+", Regex::IGNORECASE, "KELVIN \u212a ſtraße", "#"},
      {"[βεθκπρσφμ]+|ṡ", Regex::IGNORECASE, "ϐϵϑϰϖϱςϕ ΒΕΘ µ ẛ", "#"},
      {kPySpace + "+", 0, "a\x1c" "b\x1f" "c\u180e" "d\u200b" "e\u3000f\u0085g\u00a0h \t\n", "_"},
      {file_header, Regex::MULTILINE, "*** File: a.txt \r\n*** File:\x1c" "b.md\n***File:c\u2028d\n*** File:   \n",
       "<\\1>"},
      {"x*", 0, "axbxx", "-"},
      {search_replace, Regex::DOTALL,
       "intro\n<<<<<<< SEARCH\nold \u00e9\n=======\nnew\n>>>>>>> REPLACE\n"
       "mid\n<<<<<<<SEARCH \n  a\n\n b\n  =======\t\n\n>>>>>>> REPLACE\x1c\nend",
       "[\\1|\\2]"},
      {"(a)|b", 0, "abcab", "[\\1]"},
      {R"((?P<w>\w)(\w)?)", 0, "abc d", "\\g<w>-\\2\\g<0>\\\\\\n"},
      {"$", Regex::MULTILINE, "a\nb\r\nc\n", "$"},
      {"^", Regex::MULTILINE, "a\nb\n", "^"},
      {"^(?:x|)", Regex::MULTILINE, "x\n", "<\\g<0>>"},
      {".", 0, "a\rb\nc\u2028d\u0085", "."},
      {R"(\bdon'?t (?:use|format) .*(?:markdown|table)\b)", Regex::IGNORECASE,
       "Please DON'T use ANY Markdown tables.\nDont format a table", "X"},
      {R"(\d+)", 0, "12 ٣٤ ² ½", "#"},
      {R"(\b)", 0, "ab cd é", "|"},
      {"[长余]", 0, "冗长的多余", "\\0101"},
      {"É", Regex::IGNORECASE, "É é e", "\\t"},
      {R"(\W+)", 0, "a—b c", "\\."},
      {"(x)(y)?", 0, "xx y xy", "\\1\\2"},
      {"```(?:json)?" + kPySpace + "*\\n?(.*?)\\n?```", Regex::DOTALL, "text ```json\n{\"a\": 1}\n``` more ``` x```",
       "\\1"},
      // The host's own syntax where PCRE2's differs: \s, \S (also in a
      // class), \Z, \u and \U.
      {R"(\s+|\S\S)", 0, "a\x1c" "b\x1f" "c\u180e" "d\u200b" "e\u3000f\u0085g \t\n", "_"},
      {R"([\s,]+|[^\S\n]|[\S]{3})", Regex::IGNORECASE, "ab,\x1c c\u180e,\n\u3000\x1d\n", "<\\g<0>>"},
      {R"([]\s]|\\s)", 0, "a]\\s s\x1e", "#"},
      {R"(x\Z|y$)", 0, "x y\nx\n", "!"},
      {R"(x\Z)", Regex::MULTILINE, "x\n", "!"},
      {R"(\u00e9+|\U0001F600|[\u0041-\u0043]+)", Regex::IGNORECASE, "éÉ abcABCD 😀", "#"},
  };
}

TEST(RegexTest, AgreesWithPython3ReOnTheTable) {
  // Without python3 the table test is skipped, not failed.
  if (!support::testing::python_available()) GTEST_SKIP() << "python3.11 not installed";
  const std::vector<PyCase> table = python_table();

  nlohmann::json input = nlohmann::json::array();
  for (const PyCase& c : table) {
    input.push_back({{"pattern", c.pattern}, {"flags", c.flags}, {"subject", c.subject}, {"repl", c.repl},
                     {"py_space", kPySpace}});
  }
  // Returns one result object per case, in table order; the size check below guards the indexing.
  const nlohmann::json expected = support::testing::run_python(kPythonScript, input);
  ASSERT_EQ(expected.size(), table.size());

  for (size_t i = 0; i < table.size(); ++i) {
    const PyCase& c = table[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.pattern);
    const Regex re(c.pattern, c.flags);
    nlohmann::json matches = nlohmann::json::array();
    for (const support::Match& m : re.finditer(c.subject)) {
      nlohmann::json groups = nlohmann::json::array();
      for (int g = 0; g <= m.group_count(); ++g) {
        // A group that took no part becomes null, as the script writes None for a negative start.
        if (m.matched(g)) {
          // Byte offsets go in as they are; the script's b() measures the UTF-8 length of the text
          // before each character offset.
          groups.push_back({m.start(g), m.end(g)});
        } else {
          groups.push_back(nullptr);
        }
      }
      matches.push_back(groups);
    }
    EXPECT_EQ(matches, expected[i]["matches"]);
    EXPECT_EQ(re.sub(c.repl, c.subject), expected[i]["sub"].get<std::string>());
    // The script writes '' for split pieces from groups that took no part, matching what split()
    // returns here.
    EXPECT_EQ(nlohmann::json(re.split(c.subject)), expected[i]["split"]);
  }
}

}  // namespace
