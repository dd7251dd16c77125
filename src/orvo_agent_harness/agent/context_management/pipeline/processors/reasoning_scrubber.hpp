// The reasoning-block scrubber: the first processor of the context
// pipeline's filter stage. It removes model reasoning that need not be sent
// to the model again:
//   - the "thinking" and "redacted_thinking" content blocks of every
//     assistant message but the latest one, whatever the model;
//   - the provider fields "reasoning_content" and "thinking_blocks" in the
//     `additional_kwargs` of assistant messages, by a rule that depends on
//     whether the model is an Anthropic model.
// It credits the removed reasoning text to `tokens_saved` at 4 characters
// (code points) per token and logs one warning per call that removed
// anything:
//   " [ThinkingBlockCleaner] cleaned %d items (rc=%d, tb=%d, content_tb=%d, chars=%d, anthropic=%s)"
#pragma once

#include <string>
#include <string_view>

#include "chat/messages.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {

class ThinkingBlockCleaner : public BaseProcessor {
 public:
  // "ThinkingBlockCleaner".
  std::string name() const override;

  // True when some assistant message carries reasoning: a set
  // "reasoning_content" or "thinking_blocks" entry, or a thinking content
  // block (the latest message included). Does not consult the cache
  // preservation check. Never suspends.
  runtime::Task<bool> should_process(ContextPtr context) override;

  // Removes reasoning as described above, in place on the message objects
  // (a changed message gets a new content list; the list of messages keeps
  // its length, order and objects), and gives back the same context. An
  // older assistant message whose content list loses every block gets the
  // single block {"type": "text", "text": "[assistant reasoning omitted]"}.
  // Never suspends.
  runtime::Task<ContextPtr> process(ContextPtr context) override;
};

// Helpers of the processor, public for its tests.

// Whether `model_name` names an Anthropic model: lower-cased, it starts with
// "anthropic/" or "claude", or contains "/anthropic/" or "/claude".
bool _is_anthropic_model(std::string_view model_name);
// Whether the message's content is a list holding a thinking content block
// (an object whose "type" is exactly "thinking" or "redacted_thinking").
bool _has_content_thinking_blocks(const chat::BaseMessage& message);
// Index of the last assistant (resp. user) message, counting derived kinds;
// -1 when there is none.
long _find_last_ai_index(const chat::Messages& messages);
long _find_last_human_index(const chat::Messages& messages);
// Whether the assistant message has tool calls: its `tool_calls` is not
// empty, or its additional_kwargs hold a non-empty list under "tool_calls".
bool _has_tool_calls(const chat::AIMessage& message);

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
