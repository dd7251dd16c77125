#include "orvo_agent_harness/utils/fuzzy_match.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace orvo_agent_harness::utils
