/*
 * Checks that a learner answers per (model, capability) pair and falls back to the default when
 * either key is unknown, and that the process-wide learner stays the same across calls, can be
 * replaced, and is rebuilt after null is installed.
 */
#include "orvo_agent_harness/toolkits/llms/capability_learner.hpp"

#include <gtest/gtest.h>

namespace orvo_agent_harness::toolkits::llms {
namespace {

TEST(ModelCapabilityLearner, GivesWhatWasLearnedOrTheDefault) {
  ModelCapabilityLearner learner;
  EXPECT_EQ(learner.get("m", "rejects_media", false), false);
  learner.learn("m", "rejects_media", true);
  EXPECT_EQ(learner.get("m", "rejects_media", false), true);
  EXPECT_EQ(learner.get("other", "rejects_media", false), false);
  EXPECT_EQ(learner.get("m", "other", nullptr), nullptr);
}

TEST(ModelCapabilityLearner, ProcessWideLearnerCanBeReplacedForTests) {
  auto first = get_capability_learner();
  EXPECT_EQ(get_capability_learner(), first);
  auto replacement = std::make_shared<ModelCapabilityLearner>();
  set_capability_learner_for_testing(replacement);
  EXPECT_EQ(get_capability_learner(), replacement);
  set_capability_learner_for_testing(nullptr);
  // Installing null leaves no learner, so the next get creates a new, different one.
  EXPECT_NE(get_capability_learner(), replacement);
}

}  // namespace
}  // namespace orvo_agent_harness::toolkits::llms
