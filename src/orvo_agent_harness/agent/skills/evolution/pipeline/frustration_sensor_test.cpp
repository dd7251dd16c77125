/*
 * Exercises `detect_frustration`, which scans a list of role/content messages and returns at most
 * one signal holding a category, the matched phrase and the message text it came from. The helpers
 * build single user or assistant messages, and `scan` reduces a result to category and phrase so
 * the large table test can compare them compactly. The remaining tests cover category texts,
 * signal equality and hashing, the four-message window, role and blank filtering, and how the
 * stored message text is stripped and cut.
 */
#include "orvo_agent_harness/agent/skills/evolution/pipeline/frustration_sensor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvo_agent_harness::agent::skills::evolution::pipeline {
namespace {

using Category = FrustrationCategory;

// The role must be exactly lower-case "user" to be scanned; the skipping test shows that "User" is
// ignored.
FrustrationMessage user(std::string content) { return {{"role", "user"}, {"content", std::move(content)}}; }
// Assistant messages still occupy places in the four-message window even though their text is
// never scanned.
FrustrationMessage assistant(std::string content) { return {{"role", "assistant"}, {"content", std::move(content)}}; }

// The category and matched text of a single user message, or nothing.
std::optional<std::pair<Category, std::string>> scan(const std::string& text) {
  // The message text, the signal's third field, is dropped here, so table cases compare only the
  // category and the matched phrase.
  const std::optional<FrustrationSignal> signal = detect_frustration({user(text)});
  if (!signal) return std::nullopt;
  return std::make_pair(signal->category, signal->matched_text);
}

// Each category converts to its lower-case text and compares equal to that text; the final check
// shows the comparison is case-sensitive.
TEST(FrustrationCategory, MembersAreTheirTexts) {
  const std::vector<std::pair<Category, std::string>> members = {{Category::VERBOSITY, "verbosity"},
                                                                 {Category::STYLE, "style"},
                                                                 {Category::FORMAT, "format"},
                                                                 {Category::WORKFLOW, "workflow"},
                                                                 {Category::GENERAL, "general"}};
  for (const auto& [member, text] : members) {
    EXPECT_EQ(to_string(member), text);
    EXPECT_TRUE(member == std::string_view(text));
  }
  EXPECT_FALSE(Category::STYLE == std::string_view("Style"));
}

// `c` differs from `a` only in its category, so that field alone is enough to make two signals
// unequal.
TEST(FrustrationSignal, EqualSignalsHashAlike) {
  const FrustrationSignal a{Category::WORKFLOW, "just do it", "ok just do it"};
  const FrustrationSignal b{Category::WORKFLOW, "just do it", "ok just do it"};
  const FrustrationSignal c{Category::GENERAL, "just do it", "ok just do it"};
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<FrustrationSignal>()(a), std::hash<FrustrationSignal>()(b));
  EXPECT_NE(a, c);
}

// One message each; results checked against the host's regular-expression
// engine on the same tables.
TEST(DetectFrustration, PatternTablesMatchAsTheHostEngineDoes) {
  struct Case {
    std::string text;
    std::optional<std::pair<Category, std::string>> expected;
  };
  // Builds the expected optional pair so that each row reads as category plus matched phrase.
  const auto hit = [](Category c, std::string m) { return std::make_optional(std::make_pair(c, std::move(m))); };
  // Matched phrases keep the casing and the characters of the input, as "JUST DO İT" shows. A
  // phrase can match inside a longer word because the patterns end without a boundary: "don't put
  // items" yields "don't put it". A CJK character directly before "just" counts as a word
  // character, so no boundary exists and nothing matches. The typographic apostrophe U+2019 is not
  // treated as "'" or as missing. Where two categories both match, the higher category wins
  // regardless of position: "just do it, and get to the point" yields VERBOSITY even though the
  // WORKFLOW phrase comes first in the text.
  const std::vector<Case> cases = {
      // Word boundaries, case, apostrophes, line feeds and greedy repetition.
      {"JUST DO IT", hit(Category::WORKFLOW, "JUST DO IT")},
      {"不要加emoji", hit(Category::FORMAT, "不要加emoji")},
      {"不要加Emoji", std::nullopt},
      {"请just do it", std::nullopt},
      {"请 just do it", hit(Category::WORKFLOW, "just do it")},
      {"don't wait for my confirmation", std::nullopt},
      {"I don't put items there", hit(Category::STYLE, "don't put it")},
      {"don't want explaining", hit(Category::VERBOSITY, "don't want explain")},
      {"dont want explaining", hit(Category::VERBOSITY, "dont want explain")},
      {"don\u2019t want explaining", std::nullopt},
      {"Remember that\nI don't like it", std::nullopt},
      {"Remember this, DON'T", hit(Category::GENERAL, "Remember this, DON'T")},
      {"don't return anything in a markdown table", hit(Category::FORMAT, "don't return anything in a markdown table")},
      {"don't use bullets or lists", std::nullopt},
      {"\u017Ftop asking", hit(Category::WORKFLOW, "\u017Ftop asking")},  // long s folds to s
      {"\uFF2A\uFF35\uFF33\uFF34 do it", std::nullopt},                   // full-width letters are other letters
      // Dotted capital and dotless small i are case variants of i.
      {"JUST DO \u0130T", hit(Category::WORKFLOW, "JUST DO \u0130T")},
      {"just g\u0131ve me the code", hit(Category::VERBOSITY, "just g\u0131ve me the code")},
      {"\u0130 hate when you do that", hit(Category::STYLE, "\u0130 hate when you")},
      {"\u0131 have told you before", hit(Category::STYLE, "\u0131 have told you before")},
      {"\u0130just do it", std::nullopt},  // a letter: no word boundary before "just"
      // Priority: category order, then table order, not the position in the text.
      {"just do it, and get to the point", hit(Category::VERBOSITY, "get to the point")},
      {"stop explaining, just give me the code", hit(Category::VERBOSITY, "just give me the code")},
      {"以后都不要这样做", hit(Category::STYLE, "不要这样做")},
      {"stop explaining the code", hit(Category::VERBOSITY, "stop explaining")},
      // One example per pattern family.
      {"Too Much Explanation here", hit(Category::VERBOSITY, "Too Much Explanation")},
      {"skip the preamble please", hit(Category::VERBOSITY, "skip the preamble")},
      {"why are you explaining this", hit(Category::VERBOSITY, "why are you explain")},
      {"你太啰嗦了", hit(Category::VERBOSITY, "太啰嗦")},
      {"写得太冗长", hit(Category::VERBOSITY, "太冗长")},
      {"别说那么多废话", hit(Category::VERBOSITY, "别说那么多废话")},
      {"不用写这么多", hit(Category::VERBOSITY, "不用写这么多")},
      {"直接给我代码", hit(Category::VERBOSITY, "直接给我代码")},
      {"简洁一点", hit(Category::VERBOSITY, "简洁一点")},
      {"简短些", hit(Category::VERBOSITY, "简短些")},
      {"废话太多了", hit(Category::VERBOSITY, "废话太多")},
      {"不要多余的解释", hit(Category::VERBOSITY, "多余的解释")},
      {"stop doing that", hit(Category::STYLE, "stop doing that")},
      {"you always do this", hit(Category::STYLE, "you always do this")},
      {"I hate it when you do that", hit(Category::STYLE, "I hate it when you")},
      {"please stop.", hit(Category::STYLE, "please stop")},
      {"I've told you already", hit(Category::STYLE, "I've told you already")},
      {"I told you already", std::nullopt},
      {"how many times do I need to say", hit(Category::STYLE, "how many times")},
      {"别再这样做", hit(Category::STYLE, "别再这样做")},
      {"说了好几次", hit(Category::STYLE, "说了好几次")},
      {"你总是这样", hit(Category::STYLE, "你总是")},
      {"烦死了", hit(Category::STYLE, "烦死了")},
      {"每次都那样", hit(Category::STYLE, "每次都那样")},
      {"no tables", hit(Category::FORMAT, "no tables")},
      {"plain text please", hit(Category::FORMAT, "plain text please")},
      {"plaintext only", hit(Category::FORMAT, "plaintext only")},
      {"don't format it like that", hit(Category::FORMAT, "don't format it like that")},
      {"stop using emojis", hit(Category::FORMAT, "stop using emojis")},
      {"不要用markdown表格", hit(Category::FORMAT, "不要用markdown表格")},
      {"别给我格式化", hit(Category::FORMAT, "别给我格式化")},
      {"纯文本就行", hit(Category::FORMAT, "纯文本就行")},
      {"不要加表情", hit(Category::FORMAT, "不要加表情")},
      {"don't ask me before running", hit(Category::WORKFLOW, "don't ask me before")},
      {"don't confirm each step", hit(Category::WORKFLOW, "don't confirm each")},
      {"stop asking me", hit(Category::WORKFLOW, "stop asking")},
      {"don't wait for me to confirm", hit(Category::WORKFLOW, "don't wait for me to confirm")},
      {"不用总是问我", hit(Category::WORKFLOW, "不用总是问我")},
      {"直接做吧", hit(Category::WORKFLOW, "直接做吧")},
      {"不用等我确认", hit(Category::WORKFLOW, "不用等我确认")},
      {"never do that again", hit(Category::GENERAL, "never do that again")},
      {"以后记住", hit(Category::GENERAL, "以后记住")},
  };
  // Each case runs on its own one-message list, so window and role rules play no part here.
  for (const Case& c : cases) {
    // Streaming the input text into the failure message identifies which row failed.
    EXPECT_EQ(scan(c.text), c.expected) << c.text;
  }
}

// The window counts messages of every role. In the second case, the three assistant messages and
// "thanks" fill the last four, which pushes out the opening "just do it".
TEST(DetectFrustration, ScansUserMessagesOfTheLastFourOldestFirst) {
  // An empty list yields no signal rather than an error.
  EXPECT_EQ(detect_frustration({}), std::nullopt);
  // The window holds the last four messages only.
  EXPECT_EQ(detect_frustration({user("just do it"), assistant("a"), assistant("b"), assistant("c"), user("thanks")}),
            std::nullopt);
  // An older message wins over a newer one of a higher category.
  EXPECT_EQ(detect_frustration({assistant("x"), user("from now on use tabs"), user("too verbose")}),
            (FrustrationSignal{Category::GENERAL, "from now on", "from now on use tabs"}));
  // Assistant text is never scanned.
  EXPECT_EQ(detect_frustration({assistant("just do it")}), std::nullopt);
}

// Three skip rules are shown: a role differing only in case, a missing role, and content that is
// only white space, where the ideographic space U+3000 counts as white space too.
TEST(DetectFrustration, SkipsOtherRolesAndBlankContent) {
  const std::vector<FrustrationMessage> skipped = {
      {{"role", "User"}, {"content", "just do it"}},
      {{"content", "just do it"}},
      {{"role", "user"}, {"content", " \n\t\u3000"}},
  };
  // Even with three candidate messages present, none survives the filters, so no signal is
  // produced.
  EXPECT_EQ(detect_frustration(skipped), std::nullopt);
  // A user message with no content is skipped, and scanning carries on to the next message, whose
  // full text becomes the signal's third field.
  EXPECT_EQ(detect_frustration({{{"role", "user"}}, user("stop asking")}),
            (FrustrationSignal{Category::WORKFLOW, "stop asking", "stop asking"}));
}

// The stored message text is stripped of white space at both ends before it is returned, as the
// first case shows with "  just do it \n".
TEST(DetectFrustration, UserMessageIsStrippedAndCutToFiveHundredCharacters) {
  EXPECT_EQ(detect_frustration({user("  just do it \n")}),
            (FrustrationSignal{Category::WORKFLOW, "just do it", "just do it"}));
  // Each "界" is three bytes in UTF-8, so 600 of them make 1800 bytes; the cut counts characters,
  // not bytes.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "界";
  std::string wide_500;
  for (int i = 0; i < 500; ++i) wide_500 += "界";
  // The phrase sits after character 600, past the cut, yet it is still found. Matching therefore
  // runs on the whole text, and only the returned message text is truncated to its first 500
  // characters.
  EXPECT_EQ(detect_frustration({user(wide + " just do it")}),
            (FrustrationSignal{Category::WORKFLOW, "just do it", wide_500}));
  // With single-byte characters the same rule gives 500 bytes, confirming that the limit applies
  // per character in both cases.
  EXPECT_EQ(detect_frustration({user(std::string(600, 'x') + " just do it")}),
            (FrustrationSignal{Category::WORKFLOW, "just do it", std::string(500, 'x')}));
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
