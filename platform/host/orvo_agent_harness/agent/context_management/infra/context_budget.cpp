// The context budget: the dynamic thresholds follow the conversation's
// average turn size, so a conversation of few large turns compacts earlier
// than one of many small ones.
#include "orvo_agent_harness/agent/context_management/infra/context_budget.hpp"

#include <algorithm>
#include <utility>

#include "orvo_agent_harness/utils/token_estimation.hpp"

namespace orvo_agent_harness::agent::context_management::infra {
namespace {

// Below this share of the window left, get_dynamic_compress_min_save halves the minimum saving.
constexpr double LOW_REMAINING_RATIO = 0.3;

// The test factory is empty by default, so calculate_context_budget builds the built-in budget
// until one is installed.
ContextBudgetFactory& installed() {
  static ContextBudgetFactory factory;
  return factory;
}

}  // namespace

ContextBudget::ContextBudget(ContextConfig config, std::int64_t window_tokens, std::int64_t used_tokens)
    : config_(std::move(config)), window_tokens_(window_tokens), used_tokens_(used_tokens) {
  // With a window of 0 or less, remaining_ratio stays nullopt. The clamp keeps overuse at 0: 5000
  // used of 1000 gives 0, not -4.
  if (window_tokens_ > 0) {
    remaining_ratio = std::clamp(1.0 - static_cast<double>(used_tokens_) / static_cast<double>(window_tokens_), 0.0, 1.0);
  }
}

ContextBudget::~ContextBudget() = default;

std::vector<std::int64_t> ContextBudget::calculate_dynamic_thresholds(std::int64_t turn_count,
                                                                      std::int64_t estimated_remaining_turns) const {
  // A turn_count of 0 is treated as 1, which avoids division by zero. Example: 10000 used over 2
  // turns is 5000 per turn, so 10 more turns reserve 50000 and compress is min(80000, 128000 -
  // 50000) = 78000.
  const std::int64_t per_turn = used_tokens_ / std::max<std::int64_t>(turn_count, 1);
  const std::int64_t reserve = per_turn * std::max<std::int64_t>(estimated_remaining_turns, 0);
  std::int64_t compress = std::min(config_.compress_threshold, window_tokens_ - reserve);
  // Half the window is the floor, even when the reserve exceeds the whole window.
  compress = std::max(compress, window_tokens_ / 2);
  // The result is truncated toward zero: 128000 * 0.9 = 115200.
  const auto summarize = static_cast<std::int64_t>(static_cast<double>(window_tokens_) * 0.9);
  return {compress, summarize};
}

std::int64_t ContextBudget::get_dynamic_compress_min_save() const {
  if (remaining_ratio && *remaining_ratio < LOW_REMAINING_RATIO) return config_.compress_min_save / 2;
  return config_.compress_min_save;
}

std::shared_ptr<ContextBudget> calculate_context_budget(const chat::Messages& messages, const ContextConfig& config) {
  if (installed()) return installed()(messages, config);
  return std::make_shared<ContextBudget>(config, effective_window(config), utils::estimate_messages_tokens(messages));
}

std::shared_ptr<ContextBudget> calculate_context_budget(const chat::Messages& messages, const ContextConfig& config,
                                                        std::int64_t used_tokens) {
  // An installed factory receives only the messages and config, so the caller's used_tokens is
  // dropped.
  if (installed()) return installed()(messages, config);
  return std::make_shared<ContextBudget>(config, effective_window(config), used_tokens);
}

ContextBudgetFactory set_context_budget_factory_for_testing(ContextBudgetFactory factory) {
  return std::exchange(installed(), std::move(factory));
}

}  // namespace orvo_agent_harness::agent::context_management::infra
