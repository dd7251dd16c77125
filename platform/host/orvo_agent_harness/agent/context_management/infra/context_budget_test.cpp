/*
 * Checks the context budget's threshold and minimum-saving arithmetic on fixed figures, and how
 * calculate_context_budget chooses its window and token count. Each test that replaces the
 * estimator or factory seam resets it with an empty function at the end, so later tests see the
 * built-in behaviour.
 */
#include "orvo_agent_harness/agent/context_management/infra/context_budget.hpp"

#include <gtest/gtest.h>

#include "orvo_agent_harness/utils/token_estimation.hpp"

namespace orvo_agent_harness::agent::context_management::infra {
namespace {

TEST(ContextBudget, ThresholdsFollowTheAverageTurn) {
  ContextConfig config;
  config.compress_threshold = 80000;
  // 10000 tokens over 2 turns: 10 more turns need 50000; 128000 - 50000 = 78000.
  ContextBudget budget(config, 128000, 10000);
  EXPECT_EQ(budget.calculate_dynamic_thresholds(2, 10), (std::vector<std::int64_t>{78000, 115200}));
  // Few small turns: the configured threshold stands.
  EXPECT_EQ(budget.calculate_dynamic_thresholds(100, 10)[0], 80000);
  // Never below half the window.
  ContextBudget crowded(config, 128000, 100000);
  // 100000 tokens in one turn reserves 1000000, so the window minus the reserve is negative and
  // the floor of 128000 / 2 = 64000 applies.
  EXPECT_EQ(crowded.calculate_dynamic_thresholds(1, 10)[0], 64000);
}

TEST(ContextBudget, MinimumSavingHalvesWhenLittleIsLeft) {
  ContextConfig config;
  config.compress_min_save = 3000;
  // 500 used of 1000 leaves 0.5, which is not below 0.3, so 3000 stands.
  EXPECT_EQ(ContextBudget(config, 1000, 500).get_dynamic_compress_min_save(), 3000);
  ContextBudget low(config, 1000, 800);
  EXPECT_DOUBLE_EQ(*low.remaining_ratio, 0.2);
  EXPECT_EQ(low.get_dynamic_compress_min_save(), 1500);
  // Using more than the window clamps the ratio to 0.
  EXPECT_EQ(ContextBudget(config, 1000, 5000).remaining_ratio, 0.0);
}

TEST(ContextBudget, BuiltFromTheEstimateAndTheWindow) {
  utils::set_token_estimator_for_testing([](const chat::Messages&) { return std::int64_t{96000}; });
  ContextConfig unset;
  unset.max_context_tokens = std::nullopt;
  // The estimator returns 96000, and an unset or zero window falls back to 128000, so the ratio is
  // 1 - 96000 / 128000 = 0.25.
  EXPECT_DOUBLE_EQ(*calculate_context_budget({}, unset)->remaining_ratio, 0.25);
  ContextConfig zero;
  zero.max_context_tokens = 0;
  EXPECT_DOUBLE_EQ(*calculate_context_budget({}, zero)->remaining_ratio, 0.25);
  // A caller's own estimate is taken as it is.
  EXPECT_DOUBLE_EQ(*calculate_context_budget({}, zero, 32000)->remaining_ratio, 0.75);
  utils::set_token_estimator_for_testing({});
}

TEST(ContextBudget, InstalledFactoryAnswersEvenWithTheCallersEstimate) {
  std::int64_t seen = -1;
  set_context_budget_factory_for_testing([&seen](const chat::Messages& messages, const ContextConfig& config) {
    seen = static_cast<std::int64_t>(messages.size());
    return std::make_shared<ContextBudget>(config, 1000, 900);
  });
  // Two null entries are enough because the factory only counts them; the caller's 5 is ignored
  // and the ratio is 1 - 900 / 1000.
  const chat::Messages two = {nullptr, nullptr};
  EXPECT_DOUBLE_EQ(*calculate_context_budget(two, ContextConfig{}, 5)->remaining_ratio, 0.1);
  EXPECT_EQ(seen, 2);
  set_context_budget_factory_for_testing({});
}

}  // namespace
}  // namespace orvo_agent_harness::agent::context_management::infra
