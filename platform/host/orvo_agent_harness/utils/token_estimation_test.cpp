#include "orvo_agent_harness/utils/token_estimation.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace orvo_agent_harness::utils {
namespace {

TEST(TokenEstimation, FramingPlusAQuarterOfTheCharacters) {
  EXPECT_EQ(estimate_messages_tokens({}), 0);
  chat::Messages messages = {std::make_shared<chat::HumanMessage>("12345678"),  // 4 + 2
                             std::make_shared<chat::HumanMessage>("\u00e9\u00e9\u00e9"),  // 3 code points: 4 + 1
                             nullptr};
  EXPECT_EQ(estimate_messages_tokens(messages), 11);
  auto call = std::make_shared<chat::AIMessage>("", std::vector<chat::ToolCall>{{"id", "read", {{"p", "x"}}}});
  // "read" (4) + "{'p': 'x'}" (10) = 14 chars -> 4 tokens.
  EXPECT_EQ(estimate_messages_tokens({call}), 8);
}

TEST(TokenEstimation, InstalledEstimatorAnswersUntilRemoved) {
  auto previous = set_token_estimator_for_testing([](const chat::Messages& m) { return std::int64_t(m.size() * 100); });
  EXPECT_FALSE(previous);
  EXPECT_EQ(estimate_messages_tokens({nullptr, nullptr}), 200);
  set_token_estimator_for_testing({});
  EXPECT_EQ(estimate_messages_tokens({nullptr, nullptr}), 0);
}

}  // namespace
}  // namespace orvo_agent_harness::utils
