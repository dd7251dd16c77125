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

// Drops the oldest messages behind the protected head until the estimate is
// at most `max_tokens` or only the newest message is left after the head; a
// tool result left at the front of what remains (its call dropped) goes
// too. Gives the new list and the tokens saved (the difference of the two
// estimates). The input list is not changed. With a fallback installed
// through set_smart_fallback_for_testing, that one answers.
runtime::Task<std::pair<chat::Messages, std::int64_t>> apply_smart_fallback(chat::Messages messages,
                                                                            std::int64_t max_tokens);

using SmartFallback = std::function<runtime::Task<std::pair<chat::Messages, std::int64_t>>(chat::Messages, std::int64_t)>;

// Test seam: installs `fallback` (empty restores the built-in) and gives
// back the previous one.
SmartFallback set_smart_fallback_for_testing(SmartFallback fallback);

}  // namespace orvo_agent_harness::agent::context_management::strategies
