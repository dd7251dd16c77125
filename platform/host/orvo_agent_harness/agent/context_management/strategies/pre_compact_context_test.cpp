/*
 * Tests the pre-compact functions on a few fixed messages, first with no provider and then with
 * one that always gives plan. They check where plan lands and that it appears once.
 */
#include "orvo_agent_harness/agent/context_management/strategies/pre_compact_context.hpp"

#include <gtest/gtest.h>

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

class PreCompactTest : public ::testing::Test {
 protected:
  // Clears the process-wide provider so it does not carry over into later tests.
  void TearDown() override { set_pre_compact_provider({}); }
  pipeline::ProcessorContext context{.messages = {}, .user_query = "q"};
  chat::MessagePtr sys = std::make_shared<chat::SystemMessage>("s");
  chat::MessagePtr h = std::make_shared<chat::HumanMessage>("h");
  chat::MessagePtr a = std::make_shared<chat::AIMessage>("a");
  chat::MessagePtr plan = std::make_shared<chat::HumanMessage>("plan");
};

TEST_F(PreCompactTest, WithoutProviderTheListsAreOnlyJoined) {
  EXPECT_EQ(get_pre_compact_message(context), nullptr);
  EXPECT_EQ(prepend_pre_compact_message({sys}, {h}, {a}, context), (chat::Messages{sys, h, a}));
  EXPECT_EQ(apply_pre_compact_after_protected_head({sys, h, a}, context), (chat::Messages{sys, h, a}));
}

TEST_F(PreCompactTest, PreCompactMessageStandsRightBehindTheHeadOnce) {
  set_pre_compact_provider([this](const pipeline::ProcessorContext&) { return plan; });
  EXPECT_EQ(prepend_pre_compact_message({sys}, {h}, {plan, a}, context), (chat::Messages{sys, plan, h, a}));
  // The head is the system message and the task.
  EXPECT_EQ(apply_pre_compact_after_protected_head({sys, h, a}, context), (chat::Messages{sys, h, plan, a}));
  // A plan standing before the task moves behind it, because the head is taken from the list
  // without the plan.
  EXPECT_EQ(apply_pre_compact_after_protected_head({sys, plan, h}, context), (chat::Messages{sys, h, plan}));
  EXPECT_EQ(apply_pre_compact_after_protected_head({sys, h, a, plan}, context), (chat::Messages{sys, h, plan, a}));
  // Without a task the pre-compact message follows the system messages, and
  // is never taken for the task itself.
  EXPECT_EQ(apply_pre_compact_after_protected_head({sys, plan, a}, context), (chat::Messages{sys, plan, a}));
  // A plan already in the head is taken out and put back once, right after the rest of the head.
  EXPECT_EQ(prepend_pre_compact_message({sys, plan}, {h}, {a}, context), (chat::Messages{sys, plan, h, a}));
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::strategies
