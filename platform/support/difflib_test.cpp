#include "support/difflib.hpp"

#include "support/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "support/testing/python_reference.hpp"

namespace support {
namespace {

using Lines = std::vector<std::string>;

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
    EXPECT_EQ(unified_diff(row.a, row.b, "a/f", "b/f", row.n, row.lineterm), row.expected) << row.behaviour;
  }
}

TEST(UnifiedDiff, NegativeContextIsRejected) {
  EXPECT_THROW(unified_diff({"a"}, {"b"}, "x", "y", -1), std::invalid_argument);
}

TEST(SequenceMatcher, RatioIsAsymmetricAsTheHosts) {
  EXPECT_EQ(text_ratio("File not found: report.csv", "Request timed out after 30s"), 0.3018867924528302);
  EXPECT_EQ(text_ratio("Request timed out after 30s", "File not found: report.csv"), 0.2641509433962264);
  EXPECT_EQ(text_ratio("", ""), 1.0);
  EXPECT_EQ(text_ratio("abc", ""), 0.0);
}

TEST(SequenceMatcher, TiesGoToTheEarliestBlockAndOpcodesFollow) {
  const std::u32string a = U"xab_ab";
  const std::u32string b = U"ab";
  SequenceMatcher<std::u32string> m(a, b);
  EXPECT_EQ(m.find_longest_match(0, a.size(), 0, b.size()), (MatchingBlock{1, 0, 2}));
  EXPECT_EQ(m.get_matching_blocks(), (std::vector<MatchingBlock>{{1, 0, 2}, {6, 2, 0}}));
  EXPECT_EQ(m.get_opcodes(), (std::vector<Opcode>{{OpTag::delete_, 0, 1, 0, 0},
                                                  {OpTag::equal, 1, 3, 0, 2},
                                                  {OpTag::delete_, 3, 6, 2, 2}}));
  EXPECT_EQ(tag_name(OpTag::delete_), "delete");
}

// ---- randomized comparison with the host's library ----------------------

std::u32string random_text(std::mt19937& rng, size_t len) {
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
  if (percent(rng) < 10) {
    const size_t len = std::uniform_int_distribution<size_t>(0, 12)(rng);
    for (size_t i = 0; i < len; ++i) out.push_back(vocab[word(rng)]);
    return out;
  }
  for (const auto& line : from) {
    const int p = percent(rng);
    if (p < 8) continue;
    if (p < 16) out.push_back(vocab[word(rng)]);
    else out.push_back(line);
    if (percent(rng) < 6) out.push_back(vocab[word(rng)]);
  }
  return out;
}

TEST(UnifiedDiff, RandomPairsMatchPython311Difflib) {
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<int> percent(0, 99);
  nlohmann::json cases = nlohmann::json::array();
  for (int c = 0; c < 3000; ++c) {
    const bool keepends = percent(rng) < 50;
    const size_t vocab_size = std::uniform_int_distribution<size_t>(1, 8)(rng);
    Lines vocab;
    for (size_t v = 0; v < vocab_size; ++v) vocab.push_back("line " + std::to_string(v) + (keepends ? "\n" : ""));
    // Mostly short lists; some of 200 or more, where autojunk would differ.
    const size_t len = percent(rng) < 5 ? std::uniform_int_distribution<size_t>(200, 320)(rng)
                                        : std::uniform_int_distribution<size_t>(0, 30)(rng);
    Lines a;
    std::uniform_int_distribution<size_t> word(0, vocab.size() - 1);
    for (size_t i = 0; i < len; ++i) a.push_back(vocab[word(rng)]);
    const Lines b = edited(rng, a, vocab);
    const std::u32string ta = random_text(rng, percent(rng) < 5 ? 260 : std::uniform_int_distribution<size_t>(0, 40)(rng));
    std::u32string tb = ta;
    if (!tb.empty() && percent(rng) < 70) tb.erase(tb.size() / 3, 1 + tb.size() / 7);
    if (percent(rng) < 30) tb = random_text(rng, std::uniform_int_distribution<size_t>(0, 40)(rng));
    cases.push_back({{"a", a},
                     {"b", b},
                     {"n", std::uniform_int_distribution<int>(0, 5)(rng)},
                     {"lineterm", keepends ? "\n" : ""},
                     {"ta", to_utf8(ta)},
                     {"tb", to_utf8(tb)}});
  }

  const nlohmann::json expected = testing::run_python(R"(import difflib, functools, json, sys
plain = difflib.SequenceMatcher
difflib.SequenceMatcher = functools.partial(plain, autojunk=False)
with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
result = []
for c in cases:
    diff = list(difflib.unified_diff(c["a"], c["b"], "a/x.txt", "b/x.txt", n=c["n"], lineterm=c["lineterm"]))
    result.append({"diff": diff,
                   "ratio": plain(None, c["a"], c["b"], autojunk=False).ratio(),
                   "text_ratio": plain(None, c["ta"], c["tb"], autojunk=False).ratio()})
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(result, f)
)", cases);

  ASSERT_EQ(expected.size(), cases.size());
  int failures = 0;
  for (size_t i = 0; i < cases.size() && failures < 5; ++i) {
    const auto& c = cases[i];
    const Lines a = c["a"].get<Lines>();
    const Lines b = c["b"].get<Lines>();
    const Lines diff = unified_diff(a, b, "a/x.txt", "b/x.txt", c["n"].get<int>(), c["lineterm"].get<std::string>());
    const double ratio = SequenceMatcher<Lines>(a, b).ratio();
    const double tr = text_ratio(c["ta"].get<std::string>(), c["tb"].get<std::string>());
    const bool same = diff == expected[i]["diff"].get<Lines>() && ratio == expected[i]["ratio"].get<double>() &&
                      tr == expected[i]["text_ratio"].get<double>();
    if (!same) {
      ++failures;
      ADD_FAILURE() << "case " << i << ": " << c.dump() << "\nexpected " << expected[i].dump() << "\ngot ratio "
                    << ratio << " text_ratio " << tr << " diff " << nlohmann::json(diff).dump();
    }
  }
}

}  // namespace
}  // namespace support
