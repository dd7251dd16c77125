/*
 * Tests review_trajectory_with_llm against a FakeChatModel, each review on a fresh paused event
 * loop. One test reads all four keys of a good answer and checks that the trajectory was sent as
 * the second, human message of the single call. Another checks that a failing model, an answer
 * that is not JSON, and JSON that is not an object each give the neutral result and exactly one
 * warning naming the error type. A third checks that an empty trajectory never reaches the model.
 */
#include "orvo_agent_harness/agent/skills/evolution/review/reviewer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "chat/testing/fake_model.hpp"
#include "runtime/event_loop.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::skills::evolution::review {
namespace {

SkillReviewResult run_review(std::string trajectory, std::shared_ptr<chat::testing::FakeChatModel> model) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(review_trajectory_with_llm(std::move(trajectory), std::move(model)));
}

TEST(SkillReviewer, ReadsTheModelsJsonAnswerAndSendsTheTrajectory) {
  auto model = std::make_shared<chat::testing::FakeChatModel>();
  model->reply(R"({"should_create_skill": true, "skill_name": "grep-logs", "description": "d", "reasoning": "r"})");
  const SkillReviewResult result = run_review("<User>: find errors", model);
  EXPECT_TRUE(result.should_create_skill);
  EXPECT_EQ(result.skill_name, "grep-logs");
  EXPECT_EQ(result.description, "d");
  EXPECT_EQ(result.reasoning, "r");
  ASSERT_EQ(model->calls.size(), 1u);
  // Index 0 is the system instruction and index 1 is the human message carrying the trajectory.
  ASSERT_EQ(model->calls[0].size(), 2u);
  EXPECT_EQ(model->calls[0][1]->type(), "human");
  EXPECT_EQ(model->calls[0][1]->content, "<User>: find errors");
}

TEST(SkillReviewer, FailuresGiveTheNeutralResultAndAWarning) {
  struct Case {
    const char* what;
    bool fails;
    const char* answer;
    const char* reasoning;
  };
  // The expected names are the host-style type names that support::type_name gives:
  // std::runtime_error prints as RuntimeError, and the parse failure prints as JSONDecodeError.
  const Case cases[] = {
      {"model error", true, "", "Review failed: RuntimeError"},
      {"not JSON", false, "no idea", "Review failed: JSONDecodeError"},
      {"not an object", false, "[1]", "Review failed: TypeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto model = std::make_shared<chat::testing::FakeChatModel>();
    if (c.fails) {
      model->fail(std::make_exception_ptr(std::runtime_error("down")));
    } else {
      model->reply(c.answer);
    }
    // A new capture per case, so warnings from earlier cases do not add up.
    support::LogCapture capture;
    const SkillReviewResult result = run_review("<User>: x", model);
    EXPECT_FALSE(result.should_create_skill);
    EXPECT_EQ(result.reasoning, c.reasoning);
    // The type is the reasoning with its prefix stripped: "Review failed: TypeError" gives
    // "TypeError", and the log must hold exactly one message with that type.
    const std::string type = std::string(c.reasoning).substr(std::string("Review failed: ").size());
    EXPECT_EQ(capture.messages("orvo_agent_harness.agent.skills.evolution.review.reviewer"),
              std::vector<std::string>{"[SkillReviewer] Review failed: " + type});
  }
}

TEST(SkillReviewer, EmptyTrajectoryIsNotSent) {
  auto model = std::make_shared<chat::testing::FakeChatModel>();
  const SkillReviewResult result = run_review("", model);
  EXPECT_FALSE(result.should_create_skill);
  EXPECT_EQ(result.reasoning, "Empty trajectory");
  EXPECT_TRUE(model->calls.empty());
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::review
