// Checks of explicit prompt-cache breakpoints. The distance rule runs before
// the count cap, and both see an ascending list without repeats.
//
// Takes the token estimator from the host's utils, the minimum cacheable
// stretch from the neighbour module cache_optimizer and its logger from the
// host's logger factory.
#include "orvo_agent_harness/agent/context_management/pipeline/processors/cache_marker_checker.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "orvo_agent_harness/agent/context_management/pipeline/processors/cache_optimizer.hpp"
#include "orvo_agent_harness/utils/logger_utils.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

support::Logger& logger() {
  static support::Logger& module_logger = utils::get_agent_logger(
      "orvo_agent_harness.agent.context_management.pipeline.processors.cache_marker_checker");
  return module_logger;
}

std::string dec(std::int64_t value) { return std::to_string(value); }

// A list of indices as the host prints it: "[0, 3, 7]".
std::string list_text(const std::vector<int>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += dec(values[i]);
  }
  return text + "]";
}

// The messages from `start` up to (not including) `stop`, cut to the list's
// bounds as the host's slice is: a negative bound counts from the end, and a
// stop before the start gives nothing.
chat::Messages slice(const chat::Messages& messages, std::int64_t start, std::int64_t stop) {
  const auto size = static_cast<std::int64_t>(messages.size());
  auto bound = [size](std::int64_t index) {
    if (index < 0) index += size;
    return std::clamp<std::int64_t>(index, 0, size);
  };
  start = bound(start);
  stop = bound(stop);
  if (stop <= start) return {};
  return chat::Messages(messages.begin() + start, messages.begin() + stop);
}

}  // namespace

std::vector<int> dedup_and_sort(const std::vector<int>& breakpoints) {
  std::vector<int> sorted = breakpoints;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

std::vector<int> filter_invalid(const std::vector<int>& breakpoints, const chat::Messages& messages) {
  std::vector<int> valid;
  for (int breakpoint : breakpoints) {
    if (breakpoint >= 0 && static_cast<size_t>(breakpoint) < messages.size()) valid.push_back(breakpoint);
  }
  return valid;
}

std::vector<int> enforce_max_breakpoints(const std::vector<int>& breakpoints, const chat::Messages& messages,
                                         int max_breakpoints) {
  const auto count = static_cast<std::int64_t>(breakpoints.size());
  if (count <= max_breakpoints) return breakpoints;

  const std::int64_t last_msg_idx = static_cast<std::int64_t>(messages.size()) - 1;
  const bool has_last = !breakpoints.empty() && breakpoints.back() == last_msg_idx;
  // The first-and-last form needs room for both; a smaller limit takes the
  // plain cut, so the result never exceeds the limit.
  if (has_last && count >= 2 && max_breakpoints >= 2) {
    const int first_bp = breakpoints.front();
    const int last_bp = breakpoints.back();
    const auto max_middle = static_cast<size_t>(max_breakpoints - 2);
    const size_t middle_count = std::min(max_middle, breakpoints.size() - 2);
    std::vector<int> result;
    result.push_back(first_bp);
    result.insert(result.end(), breakpoints.begin() + 1, breakpoints.begin() + 1 + middle_count);
    result.push_back(last_bp);
    logger().warning(" [ExplicitCache] 断点数超限 (" + dec(count) + " > " + dec(max_breakpoints) +
                     ")，智能保留: System(#" + dec(first_bp) + ") + " + dec(static_cast<std::int64_t>(middle_count)) +
                     "个保护断点 + 最后消息(#" + dec(last_bp) + ")");
    return result;
  }

  // A negative limit keeps none, and the line says so.
  const int keep = std::max(max_breakpoints, 0);
  logger().warning(" [ExplicitCache] 断点数超限 (" + dec(count) + " > " + dec(keep) + ")，保留前 " + dec(keep) +
                   " 个（注意：可能缺少最后消息断点）");
  std::vector<int> result(breakpoints.begin(), breakpoints.begin() + keep);
  // Missing from the candidates is an anomaly; cut by a limit below 2 it is
  // what the line above announces.
  if (!has_last) {
    logger().error(" [ExplicitCache] 异常：最后消息断点未在验证列表中，这可能导致增量缓存失效！breakpoints=" +
                   list_text(breakpoints) + ", last_msg_idx=" + dec(last_msg_idx));
  }
  return result;
}

std::vector<int> validate_token_distances(const std::vector<int>& breakpoints, const chat::Messages& messages,
                                          int min_message_gap) {
  if (breakpoints.empty()) return {};
  std::vector<int> validated = {breakpoints.front()};
  const std::int64_t last_msg_idx = static_cast<std::int64_t>(messages.size()) - 1;
  for (size_t i = 1; i < breakpoints.size(); ++i) {
    const int curr_bp = breakpoints[i];
    const int prev_bp = validated.back();
    const std::int64_t message_gap = static_cast<std::int64_t>(curr_bp) - prev_bp;
    const bool is_last_message = curr_bp == last_msg_idx;
    const std::int64_t segment_tokens =
        utils::estimate_messages_tokens(slice(messages, prev_bp, static_cast<std::int64_t>(curr_bp) + 1));

    if (is_last_message) {
      validated.push_back(curr_bp);
      if (segment_tokens < ANTHROPIC_MIN_CACHEABLE_TOKENS) {
        logger().debug(" [ExplicitCache] 最后消息断点 #" + dec(curr_bp) + " 距离较近 (" + dec(segment_tokens) +
                       " < " + dec(ANTHROPIC_MIN_CACHEABLE_TOKENS) + " tokens)，但仍保留（增量缓存核心）");
      }
    } else if (segment_tokens >= ANTHROPIC_MIN_CACHEABLE_TOKENS) {
      validated.push_back(curr_bp);
    } else if (message_gap >= min_message_gap) {
      validated.push_back(curr_bp);
      logger().debug(" [ExplicitCache] 断点 #" + dec(curr_bp) + " token 不足 (" + dec(segment_tokens) + " < " +
                     dec(ANTHROPIC_MIN_CACHEABLE_TOKENS) + ")，但消息间隔满足 (" + dec(message_gap) +
                     " >= " + dec(min_message_gap) + ")，保留");
    } else {
      logger().warning(" [ExplicitCache] 断点 #" + dec(curr_bp) + " 间隔过小 (tokens=" + dec(segment_tokens) +
                       ", messages=" + dec(message_gap) + ")，跳过");
    }
  }
  return validated;
}

std::vector<int> validate_breakpoints(const std::vector<int>& breakpoints, const chat::Messages& messages,
                                      int min_message_gap, int max_breakpoints) {
  if (breakpoints.empty()) return {};
  std::vector<int> checked = filter_invalid(dedup_and_sort(breakpoints), messages);
  if (checked.empty()) return {};
  checked = validate_token_distances(checked, messages, min_message_gap);
  return enforce_max_breakpoints(checked, messages, max_breakpoints);
}

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
