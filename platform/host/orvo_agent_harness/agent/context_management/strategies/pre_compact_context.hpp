// Stand-in for the host's pre-compact context (module
// orvo_agent_harness.agent.context_management.strategies.pre_compact_context).
//
// Before a compaction the host may hold one message of its own (the
// pre-compact message: e.g. the plan or the state of a long task) that must
// survive every compaction right behind the protected head. The host
// registers a provider that gives it for a context; without a provider, or
// when the provider gives null, there is none and the operations below only
// join their lists.
#pragma once

#include <functional>

#include "chat/messages.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {

using PreCompactProvider = std::function<chat::MessagePtr(const pipeline::ProcessorContext&)>;

// Installs the provider (an empty function removes it) and gives back the
// previous one. Call it while no processor runs.
PreCompactProvider set_pre_compact_provider(PreCompactProvider provider);

// The pre-compact message for `context`, or null when there is none.
// Errors of the provider propagate.
chat::MessagePtr get_pre_compact_message(const pipeline::ProcessorContext& context);

// The complete new history: `head`, then the pre-compact message (when there
// is one), then `summary_messages`, then `recent`; the pre-compact message is
// there once, even when `head` or `recent` hold it. A new list; the inputs
// are not changed. Errors of the provider propagate.
chat::Messages prepend_pre_compact_message(const chat::Messages& head, const chat::Messages& summary_messages,
                                           const chat::Messages& recent,
                                           const pipeline::ProcessorContext& context);

// `messages` with the pre-compact message placed right after the protected
// head (extract_protected_head of the list without that message, so that it
// never passes for the user's task itself). Without a pre-compact message
// the list comes back unchanged; when that very message already stands
// there, the result equals the input. Any other copy of the same message
// pointer is removed, so the message is never there twice. Errors of the
// provider propagate.
chat::Messages apply_pre_compact_after_protected_head(const chat::Messages& messages,
                                                      const pipeline::ProcessorContext& context);

}  // namespace orvo_agent_harness::agent::context_management::strategies
