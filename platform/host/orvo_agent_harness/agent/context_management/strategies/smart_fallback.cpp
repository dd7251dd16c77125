// The smart fallback: when compaction of tool output was not enough, the
// oldest turns behind the protected head go.
#include "orvo_agent_harness/agent/context_management/strategies/smart_fallback.hpp"

#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

SmartFallback& installed() {
  static SmartFallback fallback;
  return fallback;
}

runtime::Task<std::pair<chat::Messages, std::int64_t>> builtin_fallback(chat::Messages messages,
                                                                        std::int64_t max_tokens) {
  const std::int64_t before = utils::estimate_messages_tokens(messages);
  const chat::Messages head = extract_protected_head(messages);
  chat::Messages rest(messages.begin() + static_cast<long>(head.size()), messages.end());
  std::size_t drop = 0;
  auto assemble = [&head, &rest](std::size_t dropped) {
    chat::Messages result(head);
    result.insert(result.end(), rest.begin() + static_cast<long>(dropped), rest.end());
    return result;
  };
  while (drop + 1 < rest.size() && utils::estimate_messages_tokens(assemble(drop)) > max_tokens) ++drop;
  while (drop + 1 < rest.size() && rest[drop] != nullptr && rest[drop]->type() == "tool") ++drop;
  chat::Messages result = assemble(drop);
  const std::int64_t after = utils::estimate_messages_tokens(result);
  co_return std::pair<chat::Messages, std::int64_t>{std::move(result), before - after};
}

}  // namespace

runtime::Task<std::pair<chat::Messages, std::int64_t>> apply_smart_fallback(chat::Messages messages,
                                                                            std::int64_t max_tokens) {
  if (installed()) return installed()(std::move(messages), max_tokens);
  return builtin_fallback(std::move(messages), max_tokens);
}

SmartFallback set_smart_fallback_for_testing(SmartFallback fallback) {
  return std::exchange(installed(), std::move(fallback));
}

}  // namespace orvo_agent_harness::agent::context_management::strategies
