/*
 * Tests the summary builder pieces: the protected head, the safe cut positions, the budgeted
 * recent tail and the summary message text. SetUp installs an estimator that sums each message's
 * "tokens" entry from additional_kwargs, so sized() fixes every cost exactly, and TearDown
 * restores the default estimator. The case tables trace edge cases such as empty lists, reused
 * call ids, results before their calls, and results of one turn that are split by another message.
 */
#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"

#include <gtest/gtest.h>

#include "orvo_agent_harness/utils/token_estimation.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

// Tags a message with its token cost for the fixture's estimator. An untagged message costs 0.
chat::MessagePtr sized(chat::MessagePtr message, std::int64_t tokens) {
  message->additional_kwargs["tokens"] = tokens;
  return message;
}

class SummaryBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::set_token_estimator_for_testing([](const chat::Messages& messages) {
      std::int64_t total = 0;
      for (const auto& m : messages) total += m->additional_kwargs.value("tokens", std::int64_t{0});
      return total;
    });
  }
  void TearDown() override { utils::set_token_estimator_for_testing({}); }
};

// The protected head never skips over a message: a later system or user message is never pulled
// in.
TEST_F(SummaryBuilderTest, ProtectedHeadIsTheLeadingSystemRunAndTheTask) {
  auto s1 = std::make_shared<chat::SystemMessage>("a");
  auto s2 = std::make_shared<chat::SystemMessage>("b");
  auto h = std::make_shared<chat::HumanMessage>("task");
  auto h2 = std::make_shared<chat::HumanMessage>("more");
  auto a = std::make_shared<chat::AIMessage>("hello");
  auto s3 = std::make_shared<chat::SystemMessage>("d");
  struct Case {
    const char* what;
    chat::Messages messages;
    chat::Messages head;
  };
  const std::vector<Case> cases = {
      {"system run and the task", {s1, s2, h, s3}, {s1, s2, h}},
      {"only the first user message", {s1, h, h2}, {s1, h}},
      {"a task without system messages", {h, s1}, {h}},
      {"no user message right after the system run", {s1, a, h}, {s1}},
      {"an assistant message first", {a, h}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(extract_protected_head(c.messages), c.head);
  }
}

// Each expected vector has size+1 entries, one per cut position from 0 to size. With a reused id,
// each result pairs with the newest call before it, so only cuts 1 and 3 are unsafe.
TEST_F(SummaryBuilderTest, SafeCutsNeverPartACallFromItsResult) {
  auto call = [](std::vector<std::string> ids) {
    std::vector<chat::ToolCall> calls;
    for (auto& id : ids) calls.push_back({id, "read", {}});
    return std::make_shared<chat::AIMessage>("", std::move(calls));
  };
  auto result = [](std::string id) { return std::make_shared<chat::ToolMessage>("r", std::move(id)); };
  auto h = std::make_shared<chat::HumanMessage>("h");
  struct Case {
    const char* what;
    chat::Messages messages;
    std::vector<bool> safe;
  };
  const std::vector<Case> cases = {
      {"one call and its result", {h, call({"c1"}), result("c1"), h}, {true, true, false, true, true}},
      {"many calls in one turn",
       {call({"c1", "c2", "c3"}), result("c1"), result("c2"), result("c3")},
       {true, false, false, false, true}},
      {"a result without a call binds nothing", {h, result("zz"), h}, {true, true, true, true}},
      {"a call without a result binds nothing", {h, call({"c9"}), h}, {true, true, true, true}},
      {"a reused id pairs with its newest call",
       {call({"c1"}), result("c1"), call({"c1"}), result("c1")},
       {true, false, true, false, true}},
      {"a result before its call", {result("c1"), h, call({"c1"})}, {true, false, false, true}},
      {"empty", {}, {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tool_pair_safe_cuts(c.messages), c.safe);
  }
}

// Budget 20 fits t and last, but the cut at t parts it from its call, so only last remains. Budget
// 30 also fits a, and that cut is safe. Budget 1000 stops at the head (sys, h).
TEST_F(SummaryBuilderTest, RecentMessagesFitTheBudgetAndNeverStartWithAnOrphanResult) {
  auto sys = sized(std::make_shared<chat::SystemMessage>("s"), 1);
  auto h = sized(std::make_shared<chat::HumanMessage>("h"), 10);
  auto a = sized(std::make_shared<chat::AIMessage>("a", std::vector<chat::ToolCall>{{"c1", "read", {}}}), 10);
  auto t = sized(std::make_shared<chat::ToolMessage>("r", "c1"), 10);
  auto last = sized(std::make_shared<chat::AIMessage>("done"), 10);
  const chat::Messages messages = {sys, h, a, t, last};
  EXPECT_EQ(extract_recent_messages(messages, 20), (chat::Messages{last}));  // t would lead without its call
  EXPECT_EQ(extract_recent_messages(messages, 30), (chat::Messages{a, t, last}));
  EXPECT_EQ(extract_recent_messages(messages, 1000), (chat::Messages{a, t, last}));  // never the head
  EXPECT_TRUE(extract_recent_messages(messages, 0).empty());
  // Results of one turn answered after a note: the tail starts behind the turn.
  auto many = sized(
      std::make_shared<chat::AIMessage>("", std::vector<chat::ToolCall>{{"c1", "read", {}}, {"c2", "read", {}}}), 10);
  auto t1 = sized(std::make_shared<chat::ToolMessage>("r", "c1"), 10);
  auto note = sized(std::make_shared<chat::AIMessage>("note"), 10);
  auto t2 = sized(std::make_shared<chat::ToolMessage>("r", "c2"), 10);
  // Budget 30 reaches note at 4. The call at 2 answered at 5 forbids cuts 3 to 5, so the tail
  // moves on to 6.
  EXPECT_EQ(extract_recent_messages({sys, h, many, t1, note, t2, last}, 30), (chat::Messages{last}));
}

// Shows the exact layout: the header, the marker, then only the filled sections, each introduced
// by a blank line.
TEST_F(SummaryBuilderTest, SummaryMessageCarriesMarkerAndSections) {
  infra::StructuredSummary summary{.user_goal = "Fix CI", .completed_actions = {"ran tests"}, .last_action = "edit"};
  chat::MessagePtr message = create_summary_message(summary, "chat-9");
  EXPECT_EQ(message->type(), "human");
  EXPECT_EQ(message->content,
            "[System note: Conversation Summary \u2014 not user input]\n" + std::string(UNVERIFIED_CONTEXT_MARKER) +
                "\n\n## User goal\nFix CI\n\n## Completed actions\n- ran tests\n\n## Last action\nedit");
  EXPECT_EQ(message->additional_kwargs["chat_id"], "chat-9");
  // A summary built without a chat id gets no "chat_id" entry.
  EXPECT_FALSE(create_summary_message({})->additional_kwargs.contains("chat_id"));
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::strategies
