// The heartbeat review trigger. Pure logic over its configuration record;
// its only effect is one log line per decision.
//
// Takes its logger from the host's logger factory.
#include "orvo_agent_harness/agent/skills/evolution/review/evaluator.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "orvo_agent_harness/utils/logger_utils.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::skills::evolution::review {
namespace {

// A short command needs at least this many tool calls, whatever the minimum.
constexpr std::int64_t SHORT_COMMAND_MIN_TOOL_CALLS = 4;
// ... and at least this many more than the deep-interaction minimum.
constexpr std::int64_t SHORT_COMMAND_EXTRA_TOOL_CALLS = 2;

support::Logger& logger() {
  static support::Logger& module_logger =
      utils::get_agent_logger("orvo_agent_harness.agent.skills.evolution.review.evaluator");
  return module_logger;
}

}  // namespace

HeartbeatEvaluator::HeartbeatEvaluator(std::shared_ptr<HeartbeatConfig> config_record)
    : config(config_record ? std::move(config_record) : std::make_shared<HeartbeatConfig>()) {}

bool HeartbeatEvaluator::should_trigger_review(int tool_call_count, int user_expression_length) const {
  const HeartbeatConfig& settings = *config;
  if (tool_call_count > settings.max_tool_calls) {
    logger().info("Heartbeat suppressed: task too complex (tool_calls=%d > %d)", tool_call_count,
                  settings.max_tool_calls);
    return false;
  }
  const bool complexity_met = tool_call_count >= settings.min_tool_calls;
  const bool expression_met = user_expression_length >= settings.min_expression_length;
  if (complexity_met && expression_met) {
    logger().info("Heartbeat triggered (Deep Interaction): expression_length=%d, tool_calls=%d",
                  user_expression_length, tool_call_count);
    return true;
  }
  // Computed in 64 bits so that a minimum near the int limit cannot overflow.
  const std::int64_t short_command_threshold =
      std::max(SHORT_COMMAND_MIN_TOOL_CALLS,
               static_cast<std::int64_t>(settings.min_tool_calls) + SHORT_COMMAND_EXTRA_TOOL_CALLS);
  if (!expression_met && tool_call_count >= short_command_threshold) {
    logger().info("Heartbeat triggered (Short command, high complexity): expression_length=%d, tool_calls=%d",
                  user_expression_length, tool_call_count);
    return true;
  }
  logger().debug("Heartbeat NOT triggered: expression_length=%d (min=%d), tool_calls=%d (min=%d)",
                 user_expression_length, settings.min_expression_length, tool_call_count,
                 settings.min_tool_calls);
  return false;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::review
