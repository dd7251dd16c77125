/*
 * Tests fuzzy_find with a table of one case per level plus cases that find nothing, with a
 * leftmost pick between equal windows, and with a randomised comparison of the pruned last level
 * against a scan that computes the full ratio of every window. Each found match is checked to be
 * the content's own bytes at its start offset.
 */
#include "orvo_agent_harness/utils/fuzzy_match.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/difflib.hpp"

namespace orvo_agent_harness::utils {
namespace {

TEST(FuzzyFind, StopsAtTheFirstLevelThatFindsTheText) {
  const struct {
    const char* name;
    std::string content;
    std::string search;
    int level;  // 0: not found
    std::string matched;
  } cases[] = {
      {"exact, also inside a line", "alpha beta\ngamma\n", "a beta\ngam", 1, "a beta\ngam"},
      {"trailing white space", "a  \nb\t\nc\n", "a\nb", 2, "a  \nb\t"},
      {"trailing white space, the last line's CR left out", "x\r\na\r\nb\r\n", "a  \nb", 2, "a\r\nb"},
      {"carriage returns inside a line", "x\na\rb\n", "ab", 3, "a\rb"},
      {"indentation", "def f():\n    return 1\n", "def f():\nreturn 1", 4, "def f():\n    return 1"},
      {"inner runs of white space", "if  a ==\tb:\n", "if a == b:", 5, "if  a ==\tb:"},
      {"typographic quotes and dashes", "say \u201chi\u201d \u2014 it\u2019s\n", "say \"hi\" - it's", 6,
       "say \u201chi\u201d \u2014 it\u2019s"},
      {"similar window", "intro\nthe quick brown fox jumps\nend\n", "the quick brown fix jumps", 7,
       "the quick brown fox jumps"},
      {"blank first and last search lines ignored", "a\n b \nc\n", "\n  b\n\n", 4, " b "},
      {"nothing alike", "alpha\nbeta\n", "zzzzqqqq", 0, ""},
      {"blank search", "alpha\n", " \n ", 0, ""},
      {"more search lines than content", "a\n", "a\nb\nc\nd", 0, ""},
  };
  for (const auto& c : cases) {
    const std::optional<FuzzyMatch> m = fuzzy_find(c.content, c.search);
    if (c.level == 0) {
      EXPECT_FALSE(m.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_EQ(m->level, c.level) << c.name;
    EXPECT_EQ(m->matched_text, c.matched) << c.name;
    // The matched text must be a literal slice of the content at `start`, not a normalised form of
    // it.
    EXPECT_EQ(c.content.substr(m->start, m->matched_text.size()), m->matched_text) << c.name;
  }
}

TEST(FuzzyFind, LeftmostWindowWinsWithinALevel) {
  const std::optional<FuzzyMatch> m = fuzzy_find("x\n  dup\n\tdup\n", "dup ");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->level, 4);
  EXPECT_EQ(m->start, 2u);
  EXPECT_EQ(m->matched_text, "  dup");
}

// The last level as first written: the full ratio of every window. The
// lines given here are already in the matcher's normal form (ASCII words
// with single spaces), so the window texts are the lines themselves.
// Gives the start offset of the best window and its ratio.
std::optional<std::pair<std::size_t, double>> reference_last_level(const std::vector<std::string>& lines,
                                                                   const std::vector<std::string>& want) {
  auto join = [](const std::vector<std::string>& v, std::size_t first, std::size_t n) {
    std::string out;
    for (std::size_t j = 0; j < n; ++j) out += (j ? "\n" : "") + v[first + j];
    return out;
  };
  const std::string want_text = join(want, 0, want.size());
  // Starts below any ratio so the first window becomes best; the strict > keeps the leftmost of
  // equal ratios.
  double best = -1.0;
  std::size_t best_first = 0;
  for (std::size_t first = 0; first + want.size() <= lines.size(); ++first) {
    const double ratio = support::text_ratio(join(lines, first, want.size()), want_text);
    if (ratio > best) {
      best = ratio;
      best_first = first;
    }
  }
  // The threshold applies to the overall best only, as at the last level of fuzzy_find.
  if (best < FUZZY_SIMILARITY_THRESHOLD) return std::nullopt;
  std::size_t start = 0;
  // The window's byte offset: every earlier line plus its "\n".
  for (std::size_t i = 0; i < best_first; ++i) start += lines[i].size() + 1;
  return std::make_pair(start, best);
}

TEST(FuzzyFind, LastLevelPicksTheSameWindowAsTheFullRatioOfEveryWindow) {
  // Near misses: windows of the content with letters changed, dropped or
  // added, some close enough to match and some not, some of them repeated
  // so that ties occur, and SEARCH texts from elsewhere.
  std::mt19937 rng(1213);
  // A fixed seed keeps the cases reproducible.
  const std::vector<std::string> words = {"fetch", "page", "retry", "token", "cache", "error", "value", "limit"};
  auto line = [&] {
    std::string out = words[rng() % words.size()];
    for (std::size_t k = 1 + rng() % 6; k > 0; --k) out += " " + words[rng() % words.size()];
    return out;
  };
  auto mutate = [&](std::string text, std::size_t edits) {
    for (std::size_t e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = static_cast<char>('a' + rng() % 26); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, static_cast<char>('a' + rng() % 26)); break;
      }
    }
    while (!text.empty() && (text.front() == ' ' || text.back() == ' ')) text.erase(text.front() == ' ' ? 0 : text.size() - 1, 1);
    return text;
  };
  int compared = 0;
  for (int c = 0; c < 300; ++c) {
    std::vector<std::string> lines;
    for (std::size_t i = 10 + rng() % 80; i > 0; --i) lines.push_back(line());
    // Every fourth case repeats its first eight lines at the end, so equal windows tie; there are
    // always at least ten lines to copy.
    if (c % 4 == 0) lines.insert(lines.end(), lines.begin(), lines.begin() + 8);  // a repeated stretch
    const std::size_t n = 1 + rng() % 8;
    const std::size_t at = rng() % (lines.size() - n + 1);
    std::vector<std::string> want;
    for (std::size_t j = 0; j < n; ++j) {
      // Every fifth case uses fresh random lines rather than mutated content lines; the others get
      // 0 to 11 edits per line.
      std::string w = c % 5 == 4 ? line() : mutate(lines[at + j], rng() % 12);
      // A blank line at either end of the search would be dropped and change the window height, so
      // such a line becomes "x".
      if (w.find_first_not_of(' ') == std::string::npos) w = "x";
      want.push_back(w);
    }
    std::string content, search;
    for (const auto& l : lines) content += l + "\n";
    for (std::size_t j = 0; j < want.size(); ++j) search += (j ? "\n" : "") + want[j];

    const std::optional<FuzzyMatch> m = fuzzy_find(content, search);
    // Only cases that reach the last level or find nothing are compared, since the reference
    // models that level alone.
    if (m && m->level < FUZZY_LEVELS) continue;  // found before the last level
    ++compared;
    const auto expected = reference_last_level(lines, want);
    ASSERT_EQ(m.has_value(), expected.has_value()) << "case " << c;
    if (!m) continue;
    EXPECT_EQ(m->start, expected->first) << "case " << c;
    // Exact equality: both sides compute the ratio for the same window text, so they must agree
    // bit for bit.
    EXPECT_EQ(m->similarity, expected->second) << "case " << c;
  }
  // Guards that the random cases mostly reach the last level instead of being found earlier.
  EXPECT_GT(compared, 250);
}

}  // namespace
}  // namespace orvo_agent_harness::utils
