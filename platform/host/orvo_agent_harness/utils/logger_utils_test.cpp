/*
 * Checks that the agent logger is the registry's object of the same name, and that a formatted
 * warning is captured with its level and name prefix.
 */
#include "orvo_agent_harness/utils/logger_utils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(LoggerUtilsTest, AgentLoggerIsTheRegistrysLogger) {
  support::Logger& agent = orvo_agent_harness::utils::get_agent_logger("orvo_agent_harness.x.y");
  EXPECT_EQ(&agent, &support::get_logger("orvo_agent_harness.x.y"));
  EXPECT_EQ(agent.name(), "orvo_agent_harness.x.y");

  support::LogCapture capture;
  agent.warning("[Tag] %d left", 3);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"WARNING orvo_agent_harness.x.y: [Tag] 3 left"}));
}

}  // namespace
