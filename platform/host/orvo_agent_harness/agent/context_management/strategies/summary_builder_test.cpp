#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"

#include <gtest/gtest.h>

#include "orvo_agent_harness/utils/token_estimation.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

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

TEST_F(SummaryBuilderTest, ProtectedHeadIsTheLeadingSystemRun) {
  auto s1 = std::make_shared<chat::SystemMessage>("a");
  auto s2 = std::make_shared<chat::SystemMessage>("b");
  auto h = std::make_shared<chat::HumanMessage>("c");
  auto s3 = std::make_shared<chat::SystemMessage>("d");
  EXPECT_EQ(extract_protected_head({s1, s2, h, s3}), (chat::Messages{s1, s2}));
  EXPECT_TRUE(extract_protected_head({h, s1}).empty());
  EXPECT_TRUE(extract_protected_head({}).empty());
}

TEST_F(SummaryBuilderTest, RecentMessagesFitTheBudgetAndNeverStartWithAnOrphanResult) {
  auto sys = sized(std::make_shared<chat::SystemMessage>("s"), 1);
  auto h = sized(std::make_shared<chat::HumanMessage>("h"), 10);
  auto a = sized(std::make_shared<chat::AIMessage>("a", std::vector<chat::ToolCall>{{"c1", "read", {}}}), 10);
  auto t = sized(std::make_shared<chat::ToolMessage>("r", "c1"), 10);
  auto last = sized(std::make_shared<chat::AIMessage>("done"), 10);
  const chat::Messages messages = {sys, h, a, t, last};
  EXPECT_EQ(extract_recent_messages(messages, 20), (chat::Messages{last}));  // t would lead without its call
  EXPECT_EQ(extract_recent_messages(messages, 30), (chat::Messages{a, t, last}));
  EXPECT_EQ(extract_recent_messages(messages, 1000), (chat::Messages{h, a, t, last}));  // never the head
  EXPECT_TRUE(extract_recent_messages(messages, 0).empty());
}

TEST_F(SummaryBuilderTest, SummaryMessageCarriesMarkerAndSections) {
  infra::StructuredSummary summary{.user_goal = "Fix CI", .completed_actions = {"ran tests"}, .last_action = "edit"};
  chat::MessagePtr message = create_summary_message(summary, "chat-9");
  EXPECT_EQ(message->type(), "human");
  EXPECT_EQ(message->content,
            "[System note: Conversation Summary \u2014 not user input]\n" + std::string(UNVERIFIED_CONTEXT_MARKER) +
                "\n\n## User goal\nFix CI\n\n## Completed actions\n- ran tests\n\n## Last action\nedit");
  EXPECT_EQ(message->additional_kwargs["chat_id"], "chat-9");
  EXPECT_FALSE(create_summary_message({})->additional_kwargs.contains("chat_id"));
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::strategies
