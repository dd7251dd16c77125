/*
 * Exercises ThinkingBlockCleaner and its public helpers on hand-built conversations, each run on a
 * paused event loop with a log capture. A context gets a fake chat model only when names are
 * given. The Anthropic branch is chosen from model_name, then from model, and missing names fall
 * to the other-provider rules. Process tests check which reasoning_content and thinking_blocks
 * entries and which thinking content blocks survive, the exact warning line and the tokens
 * credited at four code points per token. Several tests rerun to show a second pass finds nothing,
 * and should_process is checked to ignore the cache preservation flags.
 */
#include "orvo_agent_harness/agent/context_management/pipeline/processors/reasoning_scrubber.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "chat/testing/fake_model.hpp"
#include "runtime/event_loop.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

using chat::AIMessage;
using chat::HumanMessage;
using chat::Messages;
using chat::ToolMessage;
using support::Value;

constexpr const char* LOGGER =
    "orvo_agent_harness.agent.context_management.pipeline.processors.reasoning_scrubber";

// Builds an assistant message from the three inputs the cleaner's rules read: content, tool calls
// on the message, and additional_kwargs.
std::shared_ptr<AIMessage> ai(Value content, Value kwargs = Value::object(), std::vector<chat::ToolCall> calls = {}) {
  auto message = std::make_shared<AIMessage>(std::move(content), std::move(calls));
  message->additional_kwargs = std::move(kwargs);
  return message;
}
chat::MessagePtr human(const char* text = "u") { return std::make_shared<HumanMessage>(text); }
// Only the text under "thinking" counts toward chars; the signature never does.
Value thinking(const char* text) { return {{"type", "thinking"}, {"thinking", text}, {"signature", "sig"}}; }
Value text_block(const char* text) { return {{"type", "text"}, {"text", text}}; }

// Kinds derived from the assistant and user kinds count as those kinds.
struct DerivedAIMessage : AIMessage {
  using AIMessage::AIMessage;
};
// Used by the index helpers' test to show that the last-user search also counts derived kinds.
struct DerivedHumanMessage : HumanMessage {
  using HumanMessage::HumanMessage;
};

// Attaches a FakeChatModel only when names are given, the first as model_name and the second as
// model. Without a model the cleaner sees an empty name.
ContextPtr make_context(Messages messages, std::optional<std::pair<std::string, std::string>> names = std::nullopt) {
  auto context = std::make_shared<ProcessorContext>(ProcessorContext{.messages = std::move(messages), .user_query = "q"});
  if (names) {
    auto model = std::make_shared<chat::testing::FakeChatModel>();
    model->model_name = names->first;
    model->model = names->second;
    context->llm = model;
  }
  return context;
}

struct Outcome {
  ContextPtr returned;
  std::vector<std::string> warnings;
};

Outcome run_process(const ContextPtr& context) {
  runtime::EventLoop loop(runtime::Clock::paused);
  support::LogCapture capture;
  ThinkingBlockCleaner cleaner;
  Outcome run;
  run.returned = loop.run_until_complete(cleaner.process(context));
  for (const auto& record : capture.records()) {
    if (record.logger != LOGGER) continue;
    // Every record from the cleaner's logger must be a warning; the message texts are kept for
    // exact comparison.
    EXPECT_EQ(record.level, support::Level::warning);
    run.warnings.push_back(record.message);
  }
  return run;
}

bool run_should_process(const ContextPtr& context) {
  runtime::EventLoop loop(runtime::Clock::paused);
  ThinkingBlockCleaner cleaner;
  return loop.run_until_complete(cleaner.should_process(context));
}

TEST(ThinkingBlockCleaner, Name) { EXPECT_EQ(ThinkingBlockCleaner().name(), "ThinkingBlockCleaner"); }

TEST(ThinkingBlockCleaner, AnthropicModelNames) {
  // Matching is done on the lower-cased name. "GATEWAY/CLAUDE-INSTANT" matches through "/claude".
  // "us.anthropic.claude-3-sonnet" has neither prefix at its start or after a slash, and bare
  // "anthropic" lacks the slash that the prefix needs.
  const std::pair<const char*, bool> cases[] = {
      {"Claude-3-Opus", true},          {"anthropic/claude-3-haiku", true}, {"gateway/anthropic/claude-3", true},
      {"GATEWAY/CLAUDE-INSTANT", true}, {"us.anthropic.claude-3-sonnet", false}, {"my-claude", false},
      {"anthropic", false},             {"", false},                         {"gpt-4o", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(_is_anthropic_model(name), expected) << name;
}

// One conversation covers the provider matrix: older and latest assistant
// turns, before and after the last user turn, with tool calls on the message,
// under additional_kwargs as a non-empty list, an empty list or a mapping.
Messages provider_conversation() {
  // The last user turn is index 7 and the latest assistant turn is 8; the reasoning_content rule
  // turns on these two indices.
  return {
      human("q1"),                                                                              // 0
      ai("plain", {{"reasoning_content", "abcd"}, {"thinking_blocks", Value::array({1})}}),     // 1
      ai("", {{"reasoning_content", "efgh"}}, {chat::ToolCall{"c1", "grep", Value::object()}}),  // 2
      std::make_shared<ToolMessage>("out", "c1"),                                               // 3
      ai("x", {{"reasoning_content", "ijkl"}, {"tool_calls", Value::array()}}),                 // 4
      ai("x", {{"reasoning_content", "mnop"}, {"tool_calls", Value::object()}}),                // 5
      ai("x", {{"reasoning_content", "qrst"}, {"tool_calls", Value::array({{{"id", "c2"}}})}}), // 6
      human("q2"),                                                                              // 7
      ai("latest", {{"reasoning_content", "uvwx"}, {"thinking_blocks", Value::array({2})}}),    // 8
  };
}

TEST(ThinkingBlockCleaner, ProviderFieldMatrix) {
  struct Case {
    const char* behaviour;
    std::string model_name;
    std::vector<int> keeps_rc;  // assistant indices that still hold reasoning_content
    std::vector<int> keeps_tb;  // assistant indices that still hold thinking_blocks
    const char* warning;
    std::int64_t tokens;
  };
  // Worked case for gpt-4o: thinking_blocks go from 1 and 8 (tb=2). reasoning_content goes from 1,
  // 4 and 5, which come before 7 and have no tool calls; an empty list or a mapping does not
  // count. Index 2 and 6 have tool calls, and 8 follows the last user turn. That is 3 × 4 = 12
  // chars, or 3 tokens. An Anthropic name removes all six reasoning_content entries (24 chars, 6
  // tokens) and keeps both thinking_blocks.
  const Case cases[] = {
      {"other model: tb everywhere, rc only on plain replies before the last user turn", "gpt-4o",
       {2, 6, 8}, {},
       " [ThinkingBlockCleaner] cleaned 5 items (rc=3, tb=2, content_tb=0, chars=12, anthropic=False)", 3},
      {"anthropic model: rc everywhere, tool calls or not, latest included; tb never", "claude-3-opus",
       {}, {1, 8},
       " [ThinkingBlockCleaner] cleaned 6 items (rc=6, tb=0, content_tb=0, chars=24, anthropic=True)", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto context = make_context(provider_conversation(), std::pair{c.model_name, std::string()});
    const Messages before = context->messages;
    Outcome run = run_process(context);
    EXPECT_EQ(run.returned, context);
    ASSERT_EQ(context->messages.size(), before.size());
    // The cleaner changes message objects in place, so the list keeps the same pointers in the
    // same order.
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(context->messages[i], before[i]) << i;
    for (int i : {1, 2, 4, 5, 6, 8}) {
      const Value& kwargs = context->messages[i]->additional_kwargs;
      const bool want_rc = std::find(c.keeps_rc.begin(), c.keeps_rc.end(), i) != c.keeps_rc.end();
      const bool want_tb = std::find(c.keeps_tb.begin(), c.keeps_tb.end(), i) != c.keeps_tb.end();
      EXPECT_EQ(kwargs.contains("reasoning_content"), want_rc) << i;
      EXPECT_EQ(kwargs.contains("thinking_blocks"), want_tb) << i;
    }
    EXPECT_EQ(run.warnings, std::vector<std::string>{c.warning});
    EXPECT_EQ(context->tokens_saved, c.tokens);

    // A second pass with the same model finds nothing left.
    Outcome again = run_process(context);
    EXPECT_TRUE(again.warnings.empty());
    EXPECT_EQ(context->tokens_saved, c.tokens);
  }
}

TEST(ThinkingBlockCleaner, ReasoningContentEdgeCases) {
  struct Case {
    const char* behaviour;
    std::string model_name;
    Messages messages;
    int checked;
    bool keeps_rc;
    std::vector<std::string> warnings;
  };
  // First case: the reply at index 1 comes before the last user turn at 2, so its 3 chars go, and
  // 3 / 4 credits 0 tokens. With no user message the last user index is -1, and no index comes
  // before it. The fallback case reads "Claude-3" from model, so the Anthropic rule removes the
  // entry without any user turn.
  const Case cases[] = {
      {"latest turn followed by a user turn loses it", "gpt-4o",
       {human(), ai("a", {{"reasoning_content", "abc"}}), human()}, 1, false,
       {" [ThinkingBlockCleaner] cleaned 1 items (rc=1, tb=0, content_tb=0, chars=3, anthropic=False)"}},
      {"no user message keeps it", "gpt-4o", {ai("a", {{"reasoning_content", "abc"}}), ai("b")}, 0, true, {}},
      {"non-text value kept by other models", "gpt-4o",
       {ai("a", {{"reasoning_content", {{"k", 1}}}}), human()}, 0, true, {}},
      {"set non-text value removed for anthropic with 0 chars", "claude-3",
       {ai("a", {{"reasoning_content", {{"k", 1}}}}), human()}, 0, false,
       {" [ThinkingBlockCleaner] cleaned 1 items (rc=1, tb=0, content_tb=0, chars=0, anthropic=True)"}},
      {"empty model_name falls back to model (set below)", "", {ai("a", {{"reasoning_content", "abc"}}), ai("b")},
       0, false,
       {" [ThinkingBlockCleaner] cleaned 1 items (rc=1, tb=0, content_tb=0, chars=3, anthropic=True)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto context = make_context(c.messages, std::pair{c.model_name, std::string("Claude-3")});
    // model holds "Claude-3" unless model_name is non-empty, so only the last case reaches the
    // fallback.
    if (!c.model_name.empty()) context->llm->model.clear();
    Outcome run = run_process(context);
    EXPECT_EQ(context->messages[c.checked]->additional_kwargs.contains("reasoning_content"), c.keeps_rc);
    EXPECT_EQ(run.warnings, c.warnings);
  }
}

// No client, or one with both names empty, gives the other-provider rules. The reply has tool
// calls, so its reasoning_content stays and nothing is logged.
TEST(ThinkingBlockCleaner, NoClientOrNoNameMeansOtherProvider) {
  for (bool with_client : {false, true}) {
    auto context = make_context({ai("a", {{"reasoning_content", "r"}}, {chat::ToolCall{"c", "t", Value::object()}}),
                                 human()},
                                with_client ? std::optional(std::pair{std::string(), std::string()}) : std::nullopt);
    Outcome run = run_process(context);
    EXPECT_TRUE(context->messages[0]->additional_kwargs.contains("reasoning_content")) << with_client;
    EXPECT_TRUE(run.warnings.empty());
  }
}

TEST(ThinkingBlockCleaner, ContentBlocksOfOlderTurns) {
  const Value placeholder = Value::array({text_block("[assistant reasoning omitted]")});
  struct Case {
    const char* behaviour;
    Value content;
    Value expected;
    const char* warning;  // nullptr: nothing logged
    std::int64_t tokens;
  };
  const Case cases[] = {
      {"two thinking blocks become the placeholder",
       Value::array({thinking("0123456789"), thinking("012345678901234567890123456789")}), placeholder,
       " [ThinkingBlockCleaner] cleaned 2 items (rc=0, tb=0, content_tb=2, chars=40, anthropic=False)", 10},
      {"a text block between two thinking blocks stays alone",
       Value::array({thinking("ab"), text_block("keep"), thinking("cd")}), Value::array({text_block("keep")}),
       " [ThinkingBlockCleaner] cleaned 2 items (rc=0, tb=0, content_tb=2, chars=4, anthropic=False)", 1},
      {"redacted block without thinking text counts no characters",
       Value::array({{{"type", "redacted_thinking"}, {"data", "xyz"}}, text_block("t")}),
       Value::array({text_block("t")}),
       " [ThinkingBlockCleaner] cleaned 1 items (rc=0, tb=0, content_tb=1, chars=0, anthropic=False)", 0},
      {"characters are code points, not bytes", Value::array({thinking("h\u00e9llo\u2026"), text_block("t")}),
       Value::array({text_block("t")}),
       " [ThinkingBlockCleaner] cleaned 1 items (rc=0, tb=0, content_tb=1, chars=6, anthropic=False)", 1},
      {"capitalised type and non-mapping elements stay",
       Value::array({{{"type", "Thinking"}, {"thinking", "x"}}, "raw", {{"thinking", "no type"}}}),
       Value::array({{{"type", "Thinking"}, {"thinking", "x"}}, "raw", {{"thinking", "no type"}}}), nullptr, 0},
      {"text content never changes", "plain text", "plain text", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto older = ai(c.content);
    // These assistant messages have empty additional_kwargs, so only the content-block rule can
    // act.
    auto context = make_context({human(), older, human(), ai("latest")}, std::pair{std::string("gpt-4o"), std::string()});
    const Value old_content = older->content;
    Outcome run = run_process(context);
    EXPECT_EQ(older->content, c.expected);
    EXPECT_EQ(old_content, c.content);
    EXPECT_EQ(run.warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    EXPECT_EQ(context->tokens_saved, c.tokens);
  }
}

// The only assistant message is also the latest, so its thinking block stays even for an Anthropic
// name. should_process still answers true, because it counts the latest turn's blocks.
TEST(ThinkingBlockCleaner, LatestTurnKeepsItsThinkingBlocks) {
  const Value content = Value::array({thinking("keep me"), text_block("answer")});
  auto context = make_context({human(), ai(content)}, std::pair{std::string("claude-3"), std::string()});
  EXPECT_TRUE(run_should_process(context));
  Outcome run = run_process(context);
  EXPECT_EQ(context->messages[1]->content, content);
  EXPECT_TRUE(run.warnings.empty());
  EXPECT_EQ(context->tokens_saved, 0);
}

// Without a client the other-provider rules apply. Message 0 lies before the user turn at 1 and
// has no tool calls, so it loses both entries. Message 2, the latest, loses only thinking_blocks.
// That gives 3 items and 8 chars, credited as 2 tokens. A lone thinking_blocks removal still logs,
// though it credits 0.
TEST(ThinkingBlockCleaner, BothProviderFieldsCountTwiceAndTbAloneStillWarns) {
  auto context = make_context({ai("a", {{"reasoning_content", "abcdefgh"}, {"thinking_blocks", "tb"}}), human(),
                               ai("b", {{"thinking_blocks", Value::array({1})}})});
  Outcome run = run_process(context);
  EXPECT_EQ(run.warnings, std::vector<std::string>{" [ThinkingBlockCleaner] cleaned 3 items (rc=1, tb=2, "
                                                   "content_tb=0, chars=8, anthropic=False)"});
  EXPECT_EQ(context->tokens_saved, 2);

  auto only_tb = make_context({ai("b", {{"thinking_blocks", Value::array({1})}})});
  Outcome tb_run = run_process(only_tb);
  EXPECT_EQ(tb_run.warnings, std::vector<std::string>{" [ThinkingBlockCleaner] cleaned 1 items (rc=0, tb=1, "
                                                      "content_tb=0, chars=0, anthropic=False)"});
  EXPECT_EQ(only_tb->tokens_saved, 0);
}

TEST(ThinkingBlockCleaner, ShouldProcess) {
  struct Case {
    const char* behaviour;
    Messages messages;
    bool expected;
  };
  // An empty reasoning_content does not count as set, and a thinking block counts only on an
  // assistant kind, derived kinds included.
  const Case cases[] = {
      {"empty list", {}, false},
      {"no reasoning anywhere", {human(), ai("a", {{"reasoning_content", ""}}), ai(Value::array({text_block("t")}))},
       false},
      {"reasoning_content set", {ai("a", {{"reasoning_content", "r"}})}, true},
      {"thinking_blocks set", {ai("a", {{"thinking_blocks", Value::array({1})}})}, true},
      {"thinking block on the latest turn", {human(), ai(Value::array({thinking("t")}))}, true},
      {"user messages do not count", {std::make_shared<HumanMessage>(Value::array({thinking("t")}))}, false},
      {"a derived assistant kind counts", {std::make_shared<DerivedAIMessage>(Value::array({thinking("t")}))}, true},
  };
  for (const Case& c : cases) {
    auto context = make_context(c.messages);
    EXPECT_EQ(run_should_process(context), c.expected) << c.behaviour;
    // The answer ignores the cache preservation check.
    context->is_resume = true;
    context->merged_context = {{"hitl_session_active", true}};
    EXPECT_EQ(run_should_process(context), c.expected) << c.behaviour;
  }
}

// With no messages, the same context comes back with no warning and no credit.
TEST(ThinkingBlockCleaner, EmptyListChangesNothing) {
  auto context = make_context({});
  Outcome run = run_process(context);
  EXPECT_EQ(run.returned, context);
  EXPECT_TRUE(run.warnings.empty());
  EXPECT_EQ(context->tokens_saved, 0);
}

// additional_kwargs tool_calls count only as a non-empty list: an empty list, a mapping or a
// string answer false. A ToolMessage at the end moves neither index.
TEST(ThinkingBlockCleaner, ToolCallHelpers) {
  EXPECT_TRUE(_has_tool_calls(*ai("", Value::object(), {chat::ToolCall{"c", "t", Value::object()}})));
  EXPECT_TRUE(_has_tool_calls(*ai("", {{"tool_calls", Value::array({1})}})));
  EXPECT_FALSE(_has_tool_calls(*ai("", {{"tool_calls", Value::array()}})));
  EXPECT_FALSE(_has_tool_calls(*ai("", {{"tool_calls", {{"id", "c"}}}})));
  EXPECT_FALSE(_has_tool_calls(*ai("", {{"tool_calls", "c"}})));
  Messages messages{human(), ai("a"), human(), std::make_shared<ToolMessage>("t", "c")};
  EXPECT_EQ(_find_last_ai_index(messages), 1);
  EXPECT_EQ(_find_last_human_index(messages), 2);
  EXPECT_EQ(_find_last_ai_index({human()}), -1);
  Messages derived{std::make_shared<DerivedHumanMessage>("u"), std::make_shared<DerivedAIMessage>("a"),
                   std::make_shared<ToolMessage>("t", "c")};
  EXPECT_EQ(_find_last_ai_index(derived), 1);
  EXPECT_EQ(_find_last_human_index(derived), 0);
  EXPECT_EQ(_find_last_human_index({}), -1);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
