// Stand-in for the host's smart fallback (module
// orvo_agent_harness.agent.context_management.strategies.smart_fallback): the
// second-stage reduction when compaction did not bring the history far
// enough below the window.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "chat/messages.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {

// Drops whole turns from the oldest behind the protected head
// (extract_protected_head: the system messages and the user's task stay)
// until the sum of the kept messages' estimates is at most `max_tokens`.
// Turns are cut only where tool_pair_safe_cuts allows, so an assistant
// message that made tool calls goes together with all its results, and no
// kept tool result loses its call nor a kept call its result; tool results
// that had no call in the input stay where they were unless a dropped turn
// takes them. The newest turn always stays: when the head and the newest
// turn alone exceed `max_tokens`, those are kept. Gives the new list and
// the tokens saved: the sum of the dropped messages' estimates (0, and the
// input itself, when nothing is dropped). Each message is estimated once,
// on its own, so the time is linear in the list. The input list is not
// changed. With a fallback installed through set_smart_fallback_for_testing,
// that one answers.
runtime::Task<std::pair<chat::Messages, std::int64_t>> apply_smart_fallback(chat::Messages messages,
                                                                            std::int64_t max_tokens);

using SmartFallback = std::function<runtime::Task<std::pair<chat::Messages, std::int64_t>>(chat::Messages, std::int64_t)>;

// Test seam: installs `fallback` (empty restores the built-in) and gives
// back the previous one.
SmartFallback set_smart_fallback_for_testing(SmartFallback fallback);

}  // namespace orvo_agent_harness::agent::context_management::strategies
