// The host's token estimator: a cheap character-based estimate, about four
// characters per token, plus a fixed framing cost per message.
#include "orvo_agent_harness/utils/token_estimation.hpp"

#include <utility>

#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::utils {
namespace {

constexpr std::int64_t FRAMING_TOKENS_PER_MESSAGE = 4;
constexpr std::int64_t CHARS_PER_TOKEN = 4;

TokenEstimator& installed() {
  static TokenEstimator estimator;
  return estimator;
}

std::int64_t chars_of(const support::Value& value) {
  if (value.is_string()) return static_cast<std::int64_t>(support::cp_len(value.get_ref<const std::string&>()));
  if (value.is_null()) return 0;
  return static_cast<std::int64_t>(support::cp_len(support::py_str(value)));
}

}  // namespace

std::int64_t estimate_messages_tokens(const chat::Messages& messages) {
  if (installed()) return installed()(messages);
  std::int64_t total = 0;
  for (const chat::MessagePtr& message : messages) {
    if (message == nullptr) continue;
    std::int64_t chars = chars_of(message->content);
    if (auto* ai = chat::as<chat::AIMessage>(message)) {
      for (const chat::ToolCall& call : ai->tool_calls) {
        chars += static_cast<std::int64_t>(support::cp_len(call.name)) + chars_of(call.args);
      }
    }
    total += FRAMING_TOKENS_PER_MESSAGE + (chars + CHARS_PER_TOKEN - 1) / CHARS_PER_TOKEN;
  }
  return total;
}

TokenEstimator set_token_estimator_for_testing(TokenEstimator estimator) {
  return std::exchange(installed(), std::move(estimator));
}

}  // namespace orvo_agent_harness::utils
