/*
 * Tests apply_smart_fallback with an estimator that returns fixed per-message token counts, so
 * every expected saving can be checked by hand. A table checks which turns go. One test counts how
 * often messages are estimated, and one uses the built-in estimator on a large newest tool result.
 */
#include "orvo_agent_harness/agent/context_management/strategies/smart_fallback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvo_agent_harness/utils/testing/tagged_tokens.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "runtime/event_loop.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

using utils::testing::sum_tokens;
using utils::testing::with_tokens;

// Each helper tags its message with a token count, which the estimator set up below returns
// instead of measuring the text.
chat::MessagePtr sys(std::int64_t tokens) { return with_tokens(std::make_shared<chat::SystemMessage>("s"), tokens); }
chat::MessagePtr human(std::int64_t tokens) { return with_tokens(std::make_shared<chat::HumanMessage>("h"), tokens); }
chat::MessagePtr ai(std::int64_t tokens, std::vector<std::string> ids = {}) {
  std::vector<chat::ToolCall> calls;
  for (auto& id : ids) calls.push_back({id, "read", {}});
  return with_tokens(std::make_shared<chat::AIMessage>("a", std::move(calls)), tokens);
}
chat::MessagePtr result(std::int64_t tokens, std::string id) {
  return with_tokens(std::make_shared<chat::ToolMessage>("r", std::move(id)), tokens);
}

class SmartFallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts estimator calls by list size: a one-message list is a single estimate, anything else
    // a list estimate.
    utils::set_token_estimator_for_testing([this](const chat::Messages& messages) {
      ++(messages.size() == 1 ? single_estimates : list_estimates);
      return sum_tokens(messages);
    });
  }
  void TearDown() override { utils::set_token_estimator_for_testing({}); }
  std::pair<chat::Messages, std::int64_t> fallback(chat::Messages messages, std::int64_t max_tokens) {
    runtime::EventLoop loop(runtime::Clock::paused);
    return loop.run_until_complete(apply_smart_fallback(std::move(messages), max_tokens));
  }
  int single_estimates = 0;
  int list_estimates = 0;
};

TEST_F(SmartFallbackTest, DropsWholeTurnsOldestFirstBehindTheHead) {
  const auto s = sys(10);
  const auto task = human(50);
  const auto call1 = ai(50, {"c1"});
  const auto result1 = result(50, "c1");
  const auto many = ai(10, {"c2", "c3", "c4"});
  const auto r2 = result(30, "c2");
  const auto r3 = result(30, "c3");
  const auto r4 = result(30, "c4");
  const auto orphan = result(20, "zz");
  const auto reply = ai(20);
  const auto note = human(20);
  struct Case {
    const char* what;
    chat::Messages messages;
    std::int64_t max_tokens;
    chat::Messages kept;
    std::int64_t saved;
  };
  // Second row: the list holds 200 tokens against a target of 120. Dropping call1 with result1
  // (100) leaves the 60-token head plus reply and note, 100 in all, so 100 is saved. In the fifth
  // row only reply (20) can go, because call1 and result1 form the newest turn.
  const std::vector<Case> cases = {
      {"already under the target: nothing dropped", {s, task, call1, result1, reply}, 500,
       {s, task, call1, result1, reply}, 0},
      {"a call goes with its result", {s, task, call1, result1, reply, note}, 120, {s, task, reply, note}, 100},
      {"a turn of many calls goes whole", {s, task, many, r2, r3, r4, reply}, 150, {s, task, reply}, 100},
      {"a result without a call is left as it was", {s, task, call1, result1, orphan, reply}, 150,
       {s, task, orphan, reply}, 100},
      {"head and newest turn above the target: both kept", {s, task, reply, call1, result1}, 10,
       {s, task, call1, result1}, 20},
      {"one turn behind the head: nothing to drop", {s, task, call1, result1}, 10, {s, task, call1, result1}, 0},
      {"only the head", {s, task}, 0, {s, task}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [kept, saved] = fallback(c.messages, c.max_tokens);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(saved, c.saved);
  }
}

TEST_F(SmartFallbackTest, EstimatesEachMessageOnce) {
  chat::Messages messages = {sys(10), human(10)};
  for (int i = 0; i < 200; ++i) {
    const std::string id = "c" + std::to_string(i);
    messages.push_back(ai(10, {id}));
    messages.push_back(result(100, id));
  }
  auto [kept, saved] = fallback(messages, 1000);
  // A target of 1000 allows the 20-token head plus 8 turns of 110 (900 in all); a ninth turn would
  // make 1010. So 192 of the 200 turns are dropped.
  EXPECT_EQ(kept.size(), 2u + 2u * 8u);  // 20 + 8 turns of 110 tokens
  EXPECT_EQ(saved, 192 * 110);
  // Each message is estimated once on its own and no list is ever estimated, which keeps the
  // fallback linear.
  EXPECT_EQ(single_estimates, static_cast<int>(messages.size()));
  EXPECT_EQ(list_estimates, 0);
}

TEST_F(SmartFallbackTest, HugeNewestToolResultKeepsTheTaskAndItsCall) {
  // Restores the built-in estimator so the 80,000-character output is measured by its text.
  utils::set_token_estimator_for_testing({});  // the built-in estimator
  const auto s = std::make_shared<chat::SystemMessage>("You are a coding agent.");
  const auto task = std::make_shared<chat::HumanMessage>("Fix the failing test.");
  const auto call = std::make_shared<chat::AIMessage>(
      "", std::vector<chat::ToolCall>{{"c1", "bash", {{"command", "cat big.log"}}}});
  const auto output = std::make_shared<chat::ToolMessage>(std::string(80000, 'x'), "c1", "bash");
  // The target of a 16,000-token window.
  auto [kept, saved] = fallback({s, task, call, output}, 14400);
  // The call and its output form the newest turn, which always stays, so nothing is dropped
  // whatever the output's size.
  EXPECT_EQ(kept, (chat::Messages{s, task, call, output}));
  EXPECT_EQ(saved, 0);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::strategies
