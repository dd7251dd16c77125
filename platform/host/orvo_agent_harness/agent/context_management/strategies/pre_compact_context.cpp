// The pre-compact message: one host message kept right behind the protected
// head through every compaction.
#include "orvo_agent_harness/agent/context_management/strategies/pre_compact_context.hpp"

#include <utility>

#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

// One provider for the whole process, read by every function below and replaced only through
// set_pre_compact_provider.
PreCompactProvider& installed() {
  static PreCompactProvider provider;
  return provider;
}

}  // namespace

PreCompactProvider set_pre_compact_provider(PreCompactProvider provider) {
  return std::exchange(installed(), std::move(provider));
}

chat::MessagePtr get_pre_compact_message(const pipeline::ProcessorContext& context) {
  // An empty provider means there is no pre-compact message; nothing is called.
  if (!installed()) return nullptr;
  return installed()(context);
}

chat::Messages prepend_pre_compact_message(const chat::Messages& head, const chat::Messages& summary_messages,
                                           const chat::Messages& recent,
                                           const pipeline::ProcessorContext& context) {
  chat::MessagePtr pre_compact = get_pre_compact_message(context);
  chat::Messages result;
  // Matching is by pointer: the pre-compact message is dropped from head here and from recent
  // below, so it appears exactly once, right after the rest of the head.
  for (const chat::MessagePtr& message : head) {
    if (!pre_compact || message != pre_compact) result.push_back(message);
  }
  if (pre_compact) result.push_back(pre_compact);
  result.insert(result.end(), summary_messages.begin(), summary_messages.end());
  for (const chat::MessagePtr& message : recent) {
    if (pre_compact && message == pre_compact) continue;
    result.push_back(message);
  }
  return result;
}

chat::Messages apply_pre_compact_after_protected_head(const chat::Messages& messages,
                                                      const pipeline::ProcessorContext& context) {
  chat::MessagePtr pre_compact = get_pre_compact_message(context);
  // Without a pre-compact message the input list comes back as it is.
  if (!pre_compact) return messages;
  // The head is taken without the pre-compact message: being a user message,
  // it would otherwise pass for the task when no task follows the system
  // messages.
  chat::Messages rest;
  rest.reserve(messages.size());
  for (const chat::MessagePtr& message : messages) {
    if (message != pre_compact) rest.push_back(message);
  }
  // Worked case: {sys, plan, h} gives rest {sys, h}, a head of both, and so the result {sys, h,
  // plan}.
  const std::size_t head_size = extract_protected_head(rest).size();
  chat::Messages result(rest.begin(), rest.begin() + static_cast<long>(head_size));
  result.push_back(pre_compact);
  result.insert(result.end(), rest.begin() + static_cast<long>(head_size), rest.end());
  return result;
}

}  // namespace orvo_agent_harness::agent::context_management::strategies
