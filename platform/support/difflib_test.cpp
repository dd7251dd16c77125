/*
 * Tests unified_diff, unified_text_diff and SequenceMatcher, first against fixed expectations and
 * then against Python 3.11's difflib. Each randomized test builds a JSON list of cases from a
 * seeded mt19937 and passes it to testing::run_python. The script reads the cases from argv[1] and
 * writes its results to argv[2]. Each case is then recomputed in C++ and compared exactly, ratios
 * included. The C++ SequenceMatcher constructed without a third argument is compared with Python's
 * autojunk=False, and passing true is compared with Python's default.
 */
#include "support/difflib.hpp"

#include "support/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "support/testing/python_reference.hpp"
#include "support/value.hpp"

namespace support {
namespace {

using Lines = std::vector<std::string>;

// One row of the edge-case table: behaviour is printed when the row fails, n is the number of
// context lines and lineterm ends the header lines.
struct DiffRow {
  const char* behaviour;
  Lines a;
  Lines b;
  int n;
  std::string lineterm;
  Lines expected;
};

TEST(UnifiedDiff, EdgeCasesMatchTheHostsOutput) {
  const Lines ten{"1\n", "2\n", "3\n", "4\n", "5\n", "6\n", "7\n", "8\n", "9\n", "10\n"};
  const Lines ten_changed{"1\n", "2\n", "X\n", "4\n", "5\n", "6\n", "7\n", "8\n", "Y\n", "10\n"};
  // A hunk range of length 1 is written as its start alone, and a range of length 0 as start-1,0.
  // For example, deleting both lines of a two-line file gives -1,2 +0,0. Appending x after the
  // single line abc with n=0 gives -1,0 +2.
  const std::vector<DiffRow> rows{
      {"count 1 written as start", {"a\n"}, {"b\n"}, 3, "\n",
       {"--- a/f\n", "+++ b/f\n", "@@ -1 +1 @@\n", "-a\n", "+b\n"}},
      {"count 0 written start-1,0 (insert into empty)", {}, {"x\n", "y\n"}, 3, "\n",
       {"--- a/f\n", "+++ b/f\n", "@@ -0,0 +1,2 @@\n", "+x\n", "+y\n"}},
      {"delete everything", {"x\n", "y\n"}, {}, 3, "\n",
       {"--- a/f\n", "+++ b/f\n", "@@ -1,2 +0,0 @@\n", "-x\n", "-y\n"}},
      {"context 0 gives one hunk per change", ten, ten_changed, 0, "\n",
       {"--- a/f\n", "+++ b/f\n", "@@ -3 +3 @@\n", "-3\n", "+X\n", "@@ -9 +9 @@\n", "-9\n", "+Y\n"}},
      {"equal run longer than 2n splits hunks", ten, ten_changed, 1, "\n",
       {"--- a/f\n", "+++ b/f\n", "@@ -2,3 +2,3 @@\n", " 2\n", "-3\n", "+X\n", " 4\n", "@@ -8,3 +8,3 @@\n", " 8\n",
        "-9\n", "+Y\n", " 10\n"}},
      {"lines without ends and empty lineterm", {"1", "2", "3"}, {"1", "3", "4"}, 3, "",
       {"--- a/f", "+++ b/f", "@@ -1,3 +1,3 @@", " 1", "-2", " 3", "+4"}},
      {"insert after the last line with no context", {"abc"}, {"abc", "x"}, 0, "",
       {"--- a/f", "+++ b/f", "@@ -1,0 +2 @@", "+x"}},
      {"equal inputs give nothing", {"a", "b"}, {"a", "b"}, 3, "", {}},
      {"two empty inputs give nothing", {}, {}, 3, "\n", {}},
  };
  for (const auto& row : rows) {
    // Each row uses the same two header names, so only the hunks and lineterm vary between rows.
    EXPECT_EQ(unified_diff(row.a, row.b, "a/f", "b/f", row.n, row.lineterm), row.expected) << row.behaviour;
  }
}

TEST(UnifiedDiff, NegativeContextIsRejected) {
  // A negative context count is rejected before any diffing, so an input that would give an empty
  // diff still throws.
  EXPECT_THROW(unified_diff({"a"}, {"b"}, "x", "y", -1), std::invalid_argument);
}

TEST(SequenceMatcher, RatioIsAsymmetricAsTheHosts) {
  // The ratio is 2*M/T with T = 26+27 = 53. Here M is 8, giving 16/53; in the other direction the
  // matching finds only 7, giving 14/53 = 0.2641…. The values are compared as exact doubles.
  EXPECT_EQ(text_ratio("File not found: report.csv", "Request timed out after 30s"), 0.3018867924528302);
  EXPECT_EQ(text_ratio("Request timed out after 30s", "File not found: report.csv"), 0.2641509433962264);
  // Two empty inputs count as identical, while one empty side gives 0.
  EXPECT_EQ(text_ratio("", ""), 1.0);
  EXPECT_EQ(text_ratio("abc", ""), 0.0);
}

TEST(SequenceMatcher, TiesGoToTheEarliestBlockAndOpcodesFollow) {
  const std::u32string a = U"xab_ab";
  const std::u32string b = U"ab";
  SequenceMatcher<std::u32string> m(a, b);
  // ab occurs at a[1] and at a[4]; equal-length matches tie, and the one with the lowest index in
  // a wins.
  EXPECT_EQ(m.find_longest_match(0, a.size(), 0, b.size()), (MatchingBlock{1, 0, 2}));
  // The matching blocks always end with the sentinel {len(a), len(b), 0}, here {6, 2, 0}.
  EXPECT_EQ(m.get_matching_blocks(), (std::vector<MatchingBlock>{{1, 0, 2}, {6, 2, 0}}));
  // The opcodes cover both sequences gap-free: x is deleted, ab is equal and _ab is deleted
  // against the empty tail of b.
  EXPECT_EQ(m.get_opcodes(), (std::vector<Opcode>{{OpTag::delete_, 0, 1, 0, 0},
                                                  {OpTag::equal, 1, 3, 0, 2},
                                                  {OpTag::delete_, 3, 6, 2, 2}}));
  EXPECT_EQ(tag_name(OpTag::delete_), "delete");
}

// ---- randomized comparison with the host's library ----------------------

std::u32string random_text(std::mt19937& rng, size_t len) {
  // Mixes ASCII, a newline and multi-byte code points, so the UTF-8 round trip through JSON
  // handles non-ASCII characters.
  static const std::u32string alphabet = U"abc \néx日";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::u32string out;
  for (size_t i = 0; i < len; ++i) out += alphabet[pick(rng)];
  return out;
}

// A random edit of `from`: a few deletions, insertions and replacements, or
// an unrelated list now and then.
Lines edited(std::mt19937& rng, const Lines& from, const Lines& vocab) {
  std::uniform_int_distribution<size_t> word(0, vocab.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  Lines out;
  // About one call in ten ignores from and returns 0 to 12 random vocabulary lines.
  if (percent(rng) < 10) {
    const size_t len = std::uniform_int_distribution<size_t>(0, 12)(rng);
    for (size_t i = 0; i < len; ++i) out.push_back(vocab[word(rng)]);
    return out;
  }
  for (const auto& line : from) {
    const int p = percent(rng);
    // Each line is dropped with 8% chance and replaced with another 8%. The replacement may happen
    // to equal the original line.
    if (p < 8) continue;
    if (p < 16) out.push_back(vocab[word(rng)]);
    else out.push_back(line);
    // Independently, a random line is inserted after the current one with 6% chance.
    if (percent(rng) < 6) out.push_back(vocab[word(rng)]);
  }
  return out;
}

// Builds one [a, b, size] array per block, the form json.dump gives Python's Match tuples.
Value blocks_json(const std::vector<MatchingBlock>& blocks) {
  Value out = Value::array();
  for (const MatchingBlock& m : blocks) out.push_back(Value::array({m.a, m.b, m.size}));
  return out;
}

TEST(UnifiedDiff, RandomPairsMatchPython311Difflib) {
  // The fixed seed keeps the 3000 cases the same on every run, so a failing case index can be
  // reproduced.
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<int> percent(0, 99);
  nlohmann::json cases = nlohmann::json::array();
  for (int c = 0; c < 3000; ++c) {
    // Half the cases keep line ends, and lineterm is set to match so header lines end the same way
    // as content lines.
    const bool keepends = percent(rng) < 50;
    // Only 1 to 8 distinct lines exist, so lines repeat heavily. With a length of 200 or more,
    // each line passes the host's popularity threshold, which the junk_ratio field depends on.
    const size_t vocab_size = std::uniform_int_distribution<size_t>(1, 8)(rng);
    Lines vocab;
    for (size_t v = 0; v < vocab_size; ++v) vocab.push_back("line " + std::to_string(v) + (keepends ? "\n" : ""));
    // Mostly short lists; some of 200 or more, where every line is popular.
    const size_t len = percent(rng) < 5 ? std::uniform_int_distribution<size_t>(200, 320)(rng)
                                        : std::uniform_int_distribution<size_t>(0, 30)(rng);
    Lines a;
    std::uniform_int_distribution<size_t> word(0, vocab.size() - 1);
    for (size_t i = 0; i < len; ++i) a.push_back(vocab[word(rng)]);
    const Lines b = edited(rng, a, vocab);
    const std::u32string ta = random_text(rng, percent(rng) < 5 ? 260 : std::uniform_int_distribution<size_t>(0, 40)(rng));
    std::u32string tb = ta;
    // With 70% chance a slice is cut starting a third of the way in. For a text of length 21, 4
    // characters are removed starting at index 7.
    if (!tb.empty() && percent(rng) < 70) tb.erase(tb.size() / 3, 1 + tb.size() / 7);
    // With 30% chance tb is replaced by unrelated text, giving low ratios.
    if (percent(rng) < 30) tb = random_text(rng, std::uniform_int_distribution<size_t>(0, 40)(rng));
    cases.push_back({{"a", a},
                     {"b", b},
                     {"n", std::uniform_int_distribution<int>(0, 5)(rng)},
                     {"lineterm", keepends ? "\n" : ""},
                     {"ta", to_utf8(ta)},
                     {"tb", to_utf8(tb)}});
  }

  const Value expected = testing::run_python(R"(import difflib, json, sys
M = difflib.SequenceMatcher
with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
result = []
for c in cases:
    diff = list(difflib.unified_diff(c["a"], c["b"], "a/x.txt", "b/x.txt", n=c["n"], lineterm=c["lineterm"]))
    t = M(None, c["ta"], c["tb"], autojunk=False)
    result.append({"diff": diff,
                   "ratio": M(None, c["a"], c["b"], autojunk=False).ratio(),
                   "junk_ratio": M(None, c["a"], c["b"]).ratio(),
                   "text": [t.ratio(), t.quick_ratio(), t.real_quick_ratio(), t.get_matching_blocks()]})
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(result, f)
)", cases);

  // The script must return exactly one result per case, or the per-index comparison below would
  // misalign.
  ASSERT_EQ(expected.size(), cases.size());
  int failures = 0;
  // Reporting stops after five mismatches so one systematic divergence does not flood the output.
  for (size_t i = 0; i < cases.size() && failures < 5; ++i) {
    const auto& c = cases[i];
    const Lines a = c["a"].get<Lines>();
    const Lines b = c["b"].get<Lines>();
    const std::u32string ta = to_u32(c["ta"].get<std::string>());
    const std::u32string tb = to_u32(c["tb"].get<std::string>());
    // Built with the default constructor, which the script's autojunk=False must match.
    const SequenceMatcher<std::u32string> t(ta, tb);
    const Value actual = {
        {"diff", unified_diff(a, b, "a/x.txt", "b/x.txt", c["n"].get<int>(), c["lineterm"].get<std::string>())},
        {"ratio", SequenceMatcher<Lines>(a, b).ratio()},
        {"junk_ratio", SequenceMatcher<Lines>(a, b, true).ratio()},
        {"text", Value::array({t.ratio(), t.quick_ratio(), t.real_quick_ratio(), blocks_json(t.get_matching_blocks())})}};
    // Value equality compares the doubles exactly, so any rounding difference in a ratio counts as
    // a failure.
    if (actual != expected[i]) {
      ++failures;
      ADD_FAILURE() << "case " << i << ": " << c.dump() << "\nexpected " << expected[i].dump() << "\ngot "
                    << actual.dump();
    }
  }
}

// A long text as people write code: blank lines, closing braces and fences
// recur throughout, the other lines are mostly distinct.
Lines code_like_lines(std::mt19937& rng, size_t n) {
  // About a third of the lines are drawn from these few frequent lines, so they recur throughout
  // long lists.
  static const Lines frequent = {"\n", "}\n", "  }\n", "```\n", "    return x;\n"};
  Lines out;
  for (size_t i = 0; i < n; ++i) {
    if (rng() % 3 == 0) {
      out.push_back(frequent[rng() % frequent.size()]);
    } else {
      // Call numbers range over 0 to n/2, so the remaining lines are mostly distinct with
      // occasional repeats.
      out.push_back("  call_" + std::to_string(rng() % (n / 2 + 1)) + "(x);\n");
    }
  }
  return out;
}

// Edits spread over a long list: changed, removed and inserted lines, some
// of them popular ones.
Lines spread_edits(std::mt19937& rng, Lines lines) {
  // Applies 1 to 12 edits; each picks its position independently, so later edits can overwrite
  // earlier ones.
  const size_t edits = 1 + rng() % 12;
  for (size_t e = 0; e < edits && !lines.empty(); ++e) {
    const size_t at = rng() % lines.size();
    switch (rng() % 4) {
      case 0: lines[at] = "  changed_" + std::to_string(e) + "();\n"; break;
      case 1: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
      // Inserts three lines at once, two of them frequent ones, which shifts the alignment around
      // popular lines.
      case 2: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), {"\n", "}\n", "  added();\n"}); break;
      default: lines[at] = "\n"; break;
    }
  }
  return lines;
}

TEST(UnifiedDiff, LongInputsWithRepeatedLinesMatchPython311Difflib) {
  // Over 200 lines the host's popular-line heuristic shapes the alignment;
  // the diff must still be the host's, byte for byte.
  std::mt19937 rng(13);
  nlohmann::json cases = nlohmann::json::array();
  for (int c = 0; c < 40; ++c) {
    // Lengths range from 150 to 2649 lines, so most cases exceed the 200-line size where
    // popularity starts to matter.
    const Lines a = code_like_lines(rng, 150 + rng() % 2500);
    Lines b = spread_edits(rng, a);
    // Every tenth case replaces b with a's length of blank lines, so b holds a single, very
    // popular line.
    if (c % 10 == 9) b.assign(a.size(), "\n");  // nothing but blank lines on one side
    cases.push_back({{"a", a}, {"b", b}, {"n", static_cast<int>(rng() % 5)}});
  }
  const nlohmann::json expected = testing::run_python(R"(import difflib, json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
result = [list(difflib.unified_diff(c["a"], c["b"], "a/f", "b/f", n=c["n"])) for c in cases]
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(result, f)
)", cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Lines diff = unified_diff(cases[i]["a"].get<Lines>(), cases[i]["b"].get<Lines>(), "a/f", "b/f",
                                    cases[i]["n"].get<int>());
    EXPECT_EQ(nlohmann::json(diff), expected[i]) << "case " << i;
  }
}

TEST(UnifiedDiff, LongTextsMatchPython311DifflibWithAndWithoutLineEnds) {
  // The diff of two texts reads their lines where it needs them. With
  // repeated lines, the line breaks of splitlines mixed (a few lines differ
  // only in their break), a last line without a break, and 256 KiB of blank
  // lines with one word in the middle, both ways of keeping the ends give
  // the host's text.
  std::mt19937 rng(31);
  // Every entry is a line boundary for Python's str.splitlines, and the duplicated "\n" entries
  // make it the most common break.
  static const char* const breaks[] = {"\n", "\n", "\n", "\r\n", "\r", "\u2028", "\x0c", "\u0085"};
  auto as_text = [&](const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) {
      // Drops each line's trailing "\n" before attaching a chosen break.
      const std::string body = line.substr(0, line.size() - 1);
      text += body;
      // The break is usually picked from a hash of the body, so equal bodies get equal breaks; one
      // line in twenty gets a random break, so a few lines differ only in their break.
      text += breaks[(rng() % 20 == 0 ? rng() : std::hash<std::string>{}(body)) % std::size(breaks)];
    }
    // A third of the texts end with a line that has no break.
    if (rng() % 3 == 0) text += "last line without a break";
    return text;
  };
  nlohmann::json cases = nlohmann::json::array();
  for (int c = 0; c < 30; ++c) {
    const Lines a = code_like_lines(rng, 150 + rng() % 2500);
    cases.push_back({{"a", as_text(a)}, {"b", as_text(spread_edits(rng, a))}, {"n", static_cast<int>(rng() % 5)}});
  }
  // 1 << 18 = 262144 newlines, which is 256 KiB of blank lines.
  const std::string blank(size_t{1} << 18, '\n');
  std::string word_in_blank = blank;
  // The word goes before the newline at index 131072, turning that one blank line into "word\n"
  // without changing the line count.
  word_in_blank.insert(blank.size() / 2, "word");
  cases.push_back({{"a", blank}, {"b", word_in_blank}, {"n", 3}});
  const nlohmann::json expected = testing::run_python(R"(import difflib, json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
result = [[list(difflib.unified_diff(c["a"].splitlines(True), c["b"].splitlines(True), "a/f", "b/f", n=c["n"])),
           list(difflib.unified_diff(c["a"].splitlines(), c["b"].splitlines(), "a/f", "b/f", n=c["n"], lineterm=""))]
          for c in cases]
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(result, f)
)", cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string a = cases[i]["a"].get<std::string>();
    const std::string b = cases[i]["b"].get<std::string>();
    // Kept ends use lineterm "\n" and stripped ends use "", matching the two calls in the script.
    for (const bool keepends : {true, false}) {
      Lines diff;
      // Lines are delivered one at a time through the callback; each view is copied into a
      // std::string so the collected diff can be compared afterwards.
      unified_text_diff(a, b, keepends, "a/f", "b/f", cases[i]["n"].get<int>(), keepends ? "\n" : "",
                        [&diff](std::string_view line) { diff.emplace_back(line); });
      EXPECT_EQ(nlohmann::json(diff), expected[i][keepends ? 0 : 1]) << "case " << i << ", keepends " << keepends;
    }
  }
}

TEST(SequenceMatcher, LongRepetitiveTextsMatchPython311Difflib) {
  // Few distinct characters, long repeats: the block search takes the
  // automaton path here and must keep the host's blocks and tie rule.
  std::mt19937 rng(7);
  auto repetitive = [&](size_t n) {
    // A small set of repeated units keeps the character alphabet small and produces long repeated
    // runs, including non-ASCII ones.
    static const std::u32string units[] = {U"retry 1 failed\n", U"ab", U"a", U"\u65e5\u672c ", U"xyxyz"};
    std::u32string out;
    while (out.size() < n) {
      out += units[rng() % 5];
      // One unit in eight is followed by a digit, breaking up otherwise exact repeats.
      if (rng() % 8 == 0) out += static_cast<char32_t>(U'0' + rng() % 10);
    }
    return out;
  };
  nlohmann::json cases = nlohmann::json::array();
  std::vector<std::pair<std::u32string, std::u32string>> texts;
  for (int c = 0; c < 30; ++c) {
    const std::u32string a = repetitive(100 + rng() % 1500);
    // Every third case pairs two unrelated texts; the others start from a copy of a.
    std::u32string b = c % 3 == 0 ? repetitive(100 + rng() % 1500) : a;
    // Six times, a "#" followed by 0 to 2 copies of a is inserted at a random position.
    for (int e = 0; e < 6 && !b.empty(); ++e) b.insert(rng() % b.size(), U"#" + std::u32string(rng() % 3, U'a'));
    // Every fifth case replaces b with a run of 'a' of the same length, producing many
    // equal-length candidate matches.
    if (c % 5 == 4) b = std::u32string(b.size(), U'a');
    texts.emplace_back(a, b);
    cases.push_back({{"a", to_utf8(a)}, {"b", to_utf8(b)}});
  }
  const nlohmann::json expected = testing::run_python(R"(import difflib, json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
result = []
for c in cases:
    m = difflib.SequenceMatcher(None, c["a"], c["b"], autojunk=False)
    la, lb = len(c["a"]), len(c["b"])
    result.append([m.get_matching_blocks(), m.find_longest_match(la // 4, la, 0, lb * 3 // 4), m.ratio()])
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(result, f)
)", cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& [a, b] = texts[i];
    const SequenceMatcher<std::u32string> m(a, b);
    // Searches a[len/4:] against b[:3*len/4], the same bounds as the script's la // 4 and lb * 3
    // // 4.
    const MatchingBlock longest = m.find_longest_match(a.size() / 4, a.size(), 0, b.size() * 3 / 4);
    const Value actual = Value::array({blocks_json(m.get_matching_blocks()),
                                       Value::array({longest.a, longest.b, longest.size}), m.ratio()});
    EXPECT_EQ(actual, expected[i]) << "case " << i;
  }
}

TEST(SequenceMatcher, BoundedRatioIsExactAtOrAboveTheCutoff) {
  // Below the cutoff any value under it will do; at or above it, the ratio.
  std::mt19937 rng(11);
  for (int c = 0; c < 300; ++c) {
    std::u32string a = random_text(rng, rng() % 300);
    std::u32string b = c % 2 ? random_text(rng, rng() % 300) : a;
    if (!b.empty()) b.erase(rng() % b.size(), rng() % 20);
    // The cutoff runs from 0.00 to 1.00 in steps of 0.01.
    const double cutoff = static_cast<double>(rng() % 101) / 100.0;
    const double ratio = SequenceMatcher<std::u32string>(a, b).ratio();
    const double bounded = SequenceMatcher<std::u32string>(a, b).bounded_ratio(cutoff);
    // At or above the cutoff, bounded_ratio must equal ratio exactly. Below it, bounded_ratio may
    // stop early, and the only requirement is that it lie between the true ratio and the cutoff.
    if (ratio >= cutoff) {
      EXPECT_EQ(bounded, ratio) << c;
    } else {
      EXPECT_LT(bounded, cutoff) << c;
      EXPECT_GE(bounded, ratio) << c;
    }
    // text_ratio_above takes UTF-8 and is strict, so a ratio exactly equal to the cutoff gives
    // false.
    EXPECT_EQ(text_ratio_above(to_utf8(a), to_utf8(b), cutoff), ratio > cutoff) << c;
  }
}

}  // namespace
}  // namespace support
