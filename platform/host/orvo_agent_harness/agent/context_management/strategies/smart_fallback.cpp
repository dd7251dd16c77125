// The smart fallback: when compaction of tool output was not enough, the
// oldest turns behind the protected head go, whole, so that the model is
// never sent a tool result without its call or a call without its result.
#include "orvo_agent_harness/agent/context_management/strategies/smart_fallback.hpp"

#include <vector>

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
  const std::size_t size = messages.size();
  const std::size_t head_size = extract_protected_head(messages).size();
  // kept_from[c]: the tokens of the head plus every message from c on, for
  // each cut c behind the head; one estimate per message.
  std::vector<std::int64_t> kept_from(size + 1, 0);
  for (std::size_t i = size; i-- > head_size;) {
    kept_from[i] = kept_from[i + 1] + utils::estimate_message_tokens(messages[i]);
  }
  std::int64_t head_tokens = 0;
  for (std::size_t i = 0; i < head_size; ++i) head_tokens += utils::estimate_message_tokens(messages[i]);
  for (std::size_t i = head_size; i <= size; ++i) kept_from[i] += head_tokens;

  const std::vector<bool> safe = tool_pair_safe_cuts(messages);
  // The newest turn starts at the last allowed cut that keeps a message.
  std::size_t newest_turn = head_size;
  for (std::size_t c = size; c-- > head_size + 1;) {
    if (safe[c]) {
      newest_turn = c;
      break;
    }
  }
  std::size_t cut = newest_turn;
  for (std::size_t c = head_size; c < newest_turn; ++c) {
    if ((c == head_size || safe[c]) && kept_from[c] <= max_tokens) {
      cut = c;
      break;
    }
  }
  if (cut == head_size) co_return std::pair<chat::Messages, std::int64_t>{std::move(messages), 0};

  chat::Messages result(messages.begin(), messages.begin() + static_cast<long>(head_size));
  result.insert(result.end(), messages.begin() + static_cast<long>(cut), messages.end());
  const std::int64_t saved = kept_from[head_size] - kept_from[cut];  // what the dropped turns held
  co_return std::pair<chat::Messages, std::int64_t>{std::move(result), saved};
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
