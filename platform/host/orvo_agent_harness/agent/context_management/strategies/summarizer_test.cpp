/*
 * Tests the summarizer's threshold decision, its decider seam, and how generate_structured_summary
 * rebuilds the history and fails. The fixture makes the estimator count the tokens set with
 * with_tokens, which gives exact numbers at the threshold. Tear-down empties both the estimator
 * seam and the decider seam, so no case leaks a replacement into the next. A paused-clock event
 * loop drives the summary coroutines through run_until_complete.
 */
#include "orvo_agent_harness/agent/context_management/strategies/summarizer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "chat/testing/fake_model.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"
#include "orvo_agent_harness/utils/testing/tagged_tokens.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "runtime/event_loop.hpp"
#include "support/errors.hpp"
#include "support/json_text.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

using orvo_agent_harness::utils::testing::sum_tokens;
using orvo_agent_harness::utils::testing::with_tokens;

using support::Value;



// An assistant message whose estimate is 0 but which carries a provider-reported input count. Only
// that reported count can make it push a conversation past the threshold.
chat::MessagePtr ai_reporting(std::int64_t input_tokens) {
  auto message = with_tokens(std::make_shared<chat::AIMessage>("a"), 0);
  message->additional_kwargs["usage_metadata"] = {{"input_tokens", input_tokens}};
  return message;
}

class SummarizerTest : public ::testing::Test {
 protected:
  // Every test counts tokens from with_tokens tags rather than from text, so numbers such as
  // 102399 land exactly where the case needs them.
  void SetUp() override { utils::set_token_estimator_for_testing(sum_tokens); }
  // An empty function restores the built-in estimator and the built-in summarize rule, as the
  // seams specify.
  void TearDown() override {
    utils::set_token_estimator_for_testing({});
    set_summarize_decider_for_testing({});
  }
  runtime::EventLoop loop{runtime::Clock::paused};
};

// Worked limits: 0.8 of the 128000 fallback window is 102400, so 102400 is due and 102399 is not.
// With a window of 1000 the limit is 800. A reported 900 beats the estimate of 10 unless
// ignore_api_tokens is set. When the reporting message is not the newest assistant message, its
// count is not read.
TEST_F(SummarizerTest, DueFromEightyPercentOfTheWindow) {
  infra::ContextConfig small;
  small.max_context_tokens = 1000;
  infra::ContextConfig unset;
  unset.max_context_tokens = std::nullopt;
  struct Case {
    const char* what;
    chat::Messages messages;
    infra::ContextConfig config;
    bool ignore_api_tokens;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"just below", {with_tokens(std::make_shared<chat::HumanMessage>("u"), 102399)}, {}, false, false},
      {"at 80% of 128000", {with_tokens(std::make_shared<chat::HumanMessage>("u"), 102400)}, unset, false, true},
      {"configured window", {with_tokens(std::make_shared<chat::HumanMessage>("u"), 800)}, small, false, true},
      {"provider count", {with_tokens(std::make_shared<chat::HumanMessage>("u"), 10), ai_reporting(900)}, small,
       false, true},
      {"provider count ignored", {with_tokens(std::make_shared<chat::HumanMessage>("u"), 10), ai_reporting(900)},
       small, true, false},
      {"only the newest assistant reports",
       {ai_reporting(900), with_tokens(std::make_shared<chat::AIMessage>("b"), 10)}, small, false, false},
  };
  // SCOPED_TRACE tags each failure with the case name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(should_summarize(c.messages, c.config, c.ignore_api_tokens), c.expected);
  }
}

// The installed decider answers even for an empty message list, and it gets ignore_api_tokens
// exactly as passed.
TEST_F(SummarizerTest, DeciderSeamAnswers) {
  std::vector<bool> seen;
  set_summarize_decider_for_testing([&](const chat::Messages&, const infra::ContextConfig&, bool ignore) {
    seen.push_back(ignore);
    return true;
  });
  EXPECT_TRUE(should_summarize({}, {}, true));
  EXPECT_EQ(seen, std::vector<bool>{true});
}

// Trace: the system message and the first user message form the protected head. The pre-compact
// message follows the head, then the summary message. "old", at 30000 tokens, falls outside the
// tail budget, while "new", at 100 tokens, stays as the tail.
TEST_F(SummarizerTest, SummaryReplacesTheMiddleOfTheHistory) {
  auto model = std::make_shared<chat::testing::FakeChatModel>();
  model->reply(Value{{"user_goal", "ship it"}, {"files_modified", {"a.py", "b.py"}}, {"active_state", "green"}});
  auto head = with_tokens(std::make_shared<chat::SystemMessage>("rules"), 1);
  auto task = with_tokens(std::make_shared<chat::HumanMessage>("fix it"), 10);
  auto old = with_tokens(std::make_shared<chat::AIMessage>("old"), 30000);
  auto recent = with_tokens(std::make_shared<chat::AIMessage>("new"), 100);
  auto pre = std::make_shared<chat::HumanMessage>("plan");
  SummaryRequest request;
  request.messages = {head, task, old, recent};
  request.llm = model;
  request.chat_id = "c";
  request.focus_topic = "tests";
  request.pre_compact_message = pre;
  auto [messages, summary] = loop.run_until_complete(generate_structured_summary(request));
  const infra::StructuredSummary expected{
      .user_goal = "ship it", .files_modified = {"a.py", "b.py"}, .active_state = "green"};
  EXPECT_EQ(summary, expected);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], head);
  EXPECT_EQ(messages[1], task);  // the protected head holds the task
  EXPECT_EQ(messages[2], pre);
  // The summary message is compared by content with one built from the same summary and chat id,
  // so its layout comes from create_summary_message.
  EXPECT_EQ(messages[3]->content, create_summary_message(expected, "c")->content);
  EXPECT_EQ(messages[4], recent);
  ASSERT_EQ(model->calls.size(), 1u);
  // The model receives one transcript of every message, head included, as "type: content" lines,
  // followed by the focus topic. The pre-compact message is not part of it.
  EXPECT_EQ(model->calls[0].back()->content,
            "system: rules\nhuman: fix it\nai: old\nai: new\n\nFocus on: tests\n");
}

// A request without a model client fails with invalid_argument before any answer is parsed.
TEST_F(SummarizerTest, FailuresRaise) {
  SummaryRequest no_client;
  try {
    loop.run_until_complete(generate_structured_summary(no_client));
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "no model client");
  }
  struct Case {
    Value answer;
    const char* message;  // nullptr: a JSON decode error
  };
  const std::vector<Case> cases = {
      {"not json", nullptr},
      {Value(5), "summary answer is not a JSON object"},
      {Value::array({{{"type", "text"}, {"text", "{}"}}}), "summary answer is not a text"},
      {Value{{"user_goal", 3}}, "summary field user_goal is not a text"},
      {Value{{"key_findings", "x"}}, "summary field key_findings is not a list"},
      {Value{{"key_findings", {1, 2}}}, "summary field key_findings holds an item that is not a text"},
  };
  // Each case gets a fresh fake model, so one case's reply never serves another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    auto model = std::make_shared<chat::testing::FakeChatModel>();
    model->reply(c.answer);
    SummaryRequest request;
    request.llm = model;
    // Undecodable text raises JsonDecodeError. Every other bad answer raises ValidationError, and
    // the test checks its exact message.
    if (c.message == nullptr) {
      EXPECT_THROW(loop.run_until_complete(generate_structured_summary(request)), support::JsonDecodeError);
      continue;
    }
    try {
      loop.run_until_complete(generate_structured_summary(request));
      ADD_FAILURE() << "no error";
    } catch (const support::ValidationError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::strategies
