/*
 * Tests the built-in estimate against hand-worked counts, then checks that a long list's estimate
 * equals the sum of its single-message estimates across the distance the walk prefetches. It
 * compares the printed-form counts of varied values against support::py_str, and checks that an
 * installed estimator answers until an empty one brings back the built-in.
 */
#include "orvo_agent_harness/utils/token_estimation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::utils {
namespace {

TEST(TokenEstimation, FramingPlusAQuarterOfTheCharacters) {
  EXPECT_EQ(estimate_messages_tokens({}), 0);
  chat::Messages messages = {std::make_shared<chat::HumanMessage>("12345678"),  // 4 + 2
                             std::make_shared<chat::HumanMessage>("\u00e9\u00e9\u00e9"),  // 3 code points: 4 + 1
                             nullptr};
  // The three entries give 6, 5 and 0, since a null entry is skipped before any framing is added,
  // so the total is 11.
  EXPECT_EQ(estimate_messages_tokens(messages), 11);
  // The empty text content adds no code points, so only the call's name and its printed arguments
  // count here.
  auto call = std::make_shared<chat::AIMessage>("", std::vector<chat::ToolCall>{{"id", "read", {{"p", "x"}}}});
  // "read" (4) + "{'p': 'x'}" (10) = 14 chars -> 4 tokens.
  EXPECT_EQ(estimate_messages_tokens({call}), 8);
  // The single-message path must agree with a one-entry list, so these repeat the per-message
  // values worked out above.
  EXPECT_EQ(estimate_message_tokens(messages[0]), 6);
  EXPECT_EQ(estimate_message_tokens(messages[1]), 5);
  EXPECT_EQ(estimate_message_tokens(nullptr), 0);
  EXPECT_EQ(estimate_message_tokens(call), 8);
}

// Forty lengths run well past 3 * AHEAD = 12, the farthest index the walk prefetches, so short
// lists where no prefetch fires are covered as well as long ones.
TEST(TokenEstimation, LongListIsTheSumOfItsMessages) {
  // Lists of every length up to well past the distance the walk reads
  // ahead, mixing texts, block lists, calls and null entries.
  chat::Messages messages;
  std::int64_t expected = 0;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(estimate_messages_tokens(messages), expected);
    chat::MessagePtr next;
    switch (i % 4) {
      // Texts grow by 7 characters per step; i = 0 gives an empty text worth 4 framing tokens, and
      // i = 4 gives 28 characters, 4 + 7 = 11.
      case 0: next = std::make_shared<chat::HumanMessage>(std::string(static_cast<std::size_t>(i * 7), 'a')); break;
      // A block list is counted by its printed form: [{'text': 'hi'}] is 16 code points, so 4 + 4
      // = 8.
      case 1: next = std::make_shared<chat::HumanMessage>(support::Value::array({support::Value{{"text", "hi"}}})); break;
      case 2: next = std::make_shared<chat::AIMessage>("", std::vector<chat::ToolCall>{{"id", "read", {{"p", "x"}}}}); break;
      default: break;  // a null entry
    }
    // The expectation comes from the single-message path rather than fixed numbers, so the list
    // walk and its prefetching are checked against it; null entries add 0.
    expected += estimate_message_tokens(next);
    messages.push_back(std::move(next));
  }
  EXPECT_EQ(estimate_messages_tokens(messages), expected);
}

// Covers the choice of quotes ("it's" switches to double quotes, both kinds keep single quotes
// with escapes), control bytes, non-ASCII text that falls back to the full printed form, a text
// spanning several eight-byte words, and non-text values.
TEST(TokenEstimation, ListsAndArgumentsCountTheirPrintedForm) {
  using support::Value;
  const std::vector<Value> values = {
      Value{{"command", "cd /testbed && ls"}},
      Value{{"text", "it's"}},
      Value{{"text", "say \"it's\""}},
      Value{{"text", "a\\b\tc\nd\re\x01f\x7f"}},
      Value{{"text", "caf\u00e9 \u2028 \U0001F600"}},
      Value{{"text", "a long plain run of text, then a quote ' and \"both\" kinds, a tab\t, a bell \x07, more "
                     "plain text, a backslash \\ and plain text again to the end"}},
      Value{{"n", 3}, {"x", 2.5}, {"on", true}, {"none", nullptr}, {"list", {1, "two", Value::array()}}},
      Value::array({Value{{"type", "text"}, {"text", "hi"}}, Value{{"type", "image_url"}}}),
      Value::object(),
      Value::array(),
      Value(7),
  };
  for (const Value& args : values) {
    SCOPED_TRACE(args.dump());
    auto call = std::make_shared<chat::AIMessage>("", std::vector<chat::ToolCall>{{"id", "tool", args}});
    // The 4 here is the code points of the tool name "tool"; the framing is the separate 4 in the
    // expectation below.
    const auto chars = static_cast<std::int64_t>(4 + support::cp_len(support::py_str(args)));
    EXPECT_EQ(estimate_messages_tokens({call}), 4 + (chars + 3) / 4);
    auto blocks = std::make_shared<chat::HumanMessage>(args);
    EXPECT_EQ(estimate_messages_tokens({blocks}),
              4 + (static_cast<std::int64_t>(support::cp_len(support::py_str(args))) + 3) / 4);
  }
}

TEST(TokenEstimation, InstalledEstimatorAnswersUntilRemoved) {
  auto previous = set_token_estimator_for_testing([](const chat::Messages& m) { return std::int64_t(m.size() * 100); });
  // No estimator may be installed before this test, so the first install returns an empty
  // function.
  EXPECT_FALSE(previous);
  EXPECT_EQ(estimate_messages_tokens({nullptr, nullptr}), 200);
  // The single message is wrapped in a one-entry list, so the installed estimator sees size 1 and
  // answers 100 even for null.
  EXPECT_EQ(estimate_message_tokens(nullptr), 100);
  // An empty function makes installed() test false, so the built-in estimate answers again.
  set_token_estimator_for_testing({});
  EXPECT_EQ(estimate_messages_tokens({nullptr, nullptr}), 0);
}

}  // namespace
}  // namespace orvo_agent_harness::utils
