// Stand-in for the host's context budget (module
// orvo_agent_harness.agent.context_management.infra.context_budget): how much
// of the model's window a message list uses, and the dynamic compress
// threshold and minimum saving derived from that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "chat/messages.hpp"
#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"

namespace orvo_agent_harness::agent::context_management::infra {

class ContextBudget {
 public:
  // `used_tokens` of a window of `window_tokens` (> 0) under `config`.
  ContextBudget(ContextConfig config, std::int64_t window_tokens, std::int64_t used_tokens);
  virtual ~ContextBudget();

  // Two items: the dynamic compress threshold and the dynamic summarize
  // threshold, in tokens. The compress threshold is the configured
  // `compress_threshold`, lowered (not below half the window) so that
  // `estimated_remaining_turns` more turns of the average size so far still
  // fit in the window; the summarize threshold is 90% of the window.
  virtual std::vector<std::int64_t> calculate_dynamic_thresholds(std::int64_t turn_count,
                                                                 std::int64_t estimated_remaining_turns) const;

  // The minimum a compaction must save: `compress_min_save`, halved once
  // less than 30% of the window is left (a small saving then still helps).
  virtual std::int64_t get_dynamic_compress_min_save() const;

  // The share of the window left (0..1), or nullopt when unknown.
  std::optional<double> remaining_ratio;

 protected:
  ContextConfig config_;
  std::int64_t window_tokens_;
  std::int64_t used_tokens_;
};

// The budget of `messages` under `config`: window = max_context_tokens, or
// 128000 when that is unset or 0; used = estimate_messages_tokens(messages).
// With a factory installed through set_context_budget_factory_for_testing,
// that one answers. Errors of the estimator or the factory propagate.
std::shared_ptr<ContextBudget> calculate_context_budget(const chat::Messages& messages,
                                                        const ContextConfig& config);

// The same, for a caller that has just estimated `messages` (`used_tokens`
// is estimate_messages_tokens(messages)): the built-in budget takes that
// figure instead of reading every message again; an installed factory still
// answers from the messages.
std::shared_ptr<ContextBudget> calculate_context_budget(const chat::Messages& messages,
                                                        const ContextConfig& config, std::int64_t used_tokens);

using ContextBudgetFactory =
    std::function<std::shared_ptr<ContextBudget>(const chat::Messages&, const ContextConfig&)>;

// Test seam: installs `factory` (empty restores the built-in) and gives back
// the previous one.
ContextBudgetFactory set_context_budget_factory_for_testing(ContextBudgetFactory factory);

}  // namespace orvo_agent_harness::agent::context_management::infra
