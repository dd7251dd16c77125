/*
 * Checks the heartbeat evaluator's decision together with the one log line it writes. The table
 * test builds a fresh evaluator over a copy of each row's record and runs it through decide.
 * decide captures the logging around one call and keeps only this module's records. Each row then
 * checks the result, that exactly one record came out, its level, and its exact text as rebuilt by
 * the message helpers. Two further tests cover the default record and the sharing of a given
 * record.
 */
#include "orvo_agent_harness/agent/skills/evolution/review/evaluator.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "support/logging.hpp"

namespace orvo_agent_harness::agent::skills::evolution::review {
namespace {

// Must equal the name the evaluator asks its logger under; otherwise decide filters out every
// record and each row fails the count of one.
constexpr const char* LOGGER = "orvo_agent_harness.agent.skills.evolution.review.evaluator";

struct Decision {
  bool result;
  std::vector<support::LogRecord> records;
};

Decision decide(const HeartbeatEvaluator& evaluator, int tool_calls, int length) {
  // Opened before the call so the decision's record falls inside the capture; records of other
  // loggers caught meanwhile are dropped below, which keeps the count of one exact.
  support::LogCapture capture;
  const bool result = evaluator.should_trigger_review(tool_calls, length);
  std::vector<support::LogRecord> records;
  for (const auto& record : capture.records()) {
    if (record.logger == LOGGER) records.push_back(record);
  }
  return {result, records};
}

// These four rebuild the evaluator's formats exactly; e.g. suppressed(51, 50) is "Heartbeat
// suppressed: task too complex (tool_calls=51 > 50)", and not_triggered takes the length before
// the calls, in the order of the debug line.
std::string suppressed(int calls, int ceiling) {
  return "Heartbeat suppressed: task too complex (tool_calls=" + std::to_string(calls) + " > " +
         std::to_string(ceiling) + ")";
}
std::string deep(int length, int calls) {
  return "Heartbeat triggered (Deep Interaction): expression_length=" + std::to_string(length) +
         ", tool_calls=" + std::to_string(calls);
}
std::string short_command(int length, int calls) {
  return "Heartbeat triggered (Short command, high complexity): expression_length=" + std::to_string(length) +
         ", tool_calls=" + std::to_string(calls);
}
std::string not_triggered(int length, int min_length, int calls, int min_calls) {
  return "Heartbeat NOT triggered: expression_length=" + std::to_string(length) + " (min=" +
         std::to_string(min_length) + "), tool_calls=" + std::to_string(calls) + " (min=" +
         std::to_string(min_calls) + ")";
}

struct Case {
  const char* behaviour;
  HeartbeatConfig config;
  int tool_calls;
  int length;
  bool result;
  support::Level level;
  std::string line;
};

TEST(HeartbeatEvaluator, DecidesByTheFirstRuleThatApplies) {
  using support::Level;
  const HeartbeatConfig defaults;
  // The short-command threshold is max(4, min + 2), so min 5 gives 7 (six short calls fall
  // through, seven trigger) and min 0 gives 4 (three calls fall through). With min INT_MAX the
  // threshold is INT_MAX + 2 in 64 bits, above INT_MAX - 1, so that row ends in the debug line
  // while the INT_MAX ceiling keeps rule 1 out. Negative inputs meet neither minimum and stay
  // under the ceiling.
  const Case cases[] = {
      {"ceiling reached is not suppressed", defaults, 50, 60, true, Level::info, deep(60, 50)},
      {"above the ceiling is suppressed", defaults, 51, 60, false, Level::info, suppressed(51, 50)},
      {"suppressed whatever the length", defaults, 51, 0, false, Level::info, suppressed(51, 50)},
      {"deep interaction at both minimums", defaults, 2, 50, true, Level::info, deep(50, 2)},
      {"long request, one call", defaults, 1, 1000, false, Level::debug, not_triggered(1000, 50, 1, 2)},
      {"short request, three calls", defaults, 3, 49, false, Level::debug, not_triggered(49, 50, 3, 2)},
      {"short request, four calls", defaults, 4, 49, true, Level::info, short_command(49, 4)},
      {"empty request, four calls", defaults, 4, 0, true, Level::info, short_command(0, 4)},
      {"no call, no request", defaults, 0, 0, false, Level::debug, not_triggered(0, 50, 0, 2)},
      {"not-triggered line carries both minimums", defaults, 1, 10, false, Level::debug,
       not_triggered(10, 50, 1, 2)},
      {"negative counts meet no minimum", defaults, -3, -1, false, Level::debug, not_triggered(-1, 50, -3, 2)},
      {"min 5: six calls short", {5, 50, 50}, 6, 10, false, Level::debug, not_triggered(10, 50, 6, 5)},
      {"min 5: seven calls short", {5, 50, 50}, 7, 10, true, Level::info, short_command(10, 7)},
      {"min 5: deep needs five", {5, 50, 50}, 5, 50, true, Level::info, deep(50, 5)},
      {"min 5: four calls long request", {5, 50, 50}, 4, 50, false, Level::debug, not_triggered(50, 50, 4, 5)},
      {"min 0: threshold stays 4", {0, 50, 50}, 3, 10, false, Level::debug, not_triggered(10, 50, 3, 0)},
      {"min 0: no call but long request is deep", {0, 50, 50}, 0, 50, true, Level::info, deep(50, 0)},
      {"ceiling 3 suppresses four", {2, 50, 3}, 4, 10, false, Level::info, suppressed(4, 3)},
      {"huge minimum does not overflow", {INT_MAX, 50, INT_MAX}, INT_MAX - 1, 10, false, Level::debug,
       not_triggered(10, 50, INT_MAX - 1, INT_MAX)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    // A copy per row, so each case decides with its own thresholds only.
    const HeartbeatEvaluator evaluator(std::make_shared<HeartbeatConfig>(c.config));
    const Decision decision = decide(evaluator, c.tool_calls, c.length);
    EXPECT_EQ(decision.result, c.result);
    // ASSERT ends the test before records[0] is read from an empty list.
    ASSERT_EQ(decision.records.size(), 1u);
    EXPECT_EQ(decision.records[0].level, c.level);
    EXPECT_EQ(decision.records[0].message, c.line);
  }
}

TEST(HeartbeatEvaluator, WithoutARecordDecidesWithTheDefaults) {
  const HeartbeatEvaluator evaluator;
  ASSERT_NE(evaluator.config, nullptr);
  EXPECT_EQ(evaluator.config->min_tool_calls, 2);
  EXPECT_EQ(evaluator.config->min_expression_length, 50);
  EXPECT_EQ(evaluator.config->max_tool_calls, 50);
  EXPECT_TRUE(evaluator.should_trigger_review(2, 50));
  EXPECT_FALSE(evaluator.should_trigger_review(51, 50));
}

// Lowering the ceiling to 9 on the caller's record turns the same (10, 60) call from a deep
// interaction into a suppression, which shows the evaluator holds that record itself and reads it
// at each call.
TEST(HeartbeatEvaluator, HoldsTheGivenRecordAndReadsItAtEachCall) {
  auto config = std::make_shared<HeartbeatConfig>();
  const HeartbeatEvaluator evaluator(config);
  EXPECT_EQ(evaluator.config, config);
  EXPECT_TRUE(evaluator.should_trigger_review(10, 60));
  config->max_tool_calls = 9;
  const Decision decision = decide(evaluator, 10, 60);
  EXPECT_FALSE(decision.result);
  ASSERT_EQ(decision.records.size(), 1u);
  EXPECT_EQ(decision.records[0].message, suppressed(10, 9));
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::review
