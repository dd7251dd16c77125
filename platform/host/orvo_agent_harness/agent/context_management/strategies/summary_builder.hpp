// Stand-in for the host's summary builder (module
// orvo_agent_harness.agent.context_management.strategies.summary_builder):
// the pieces a summarizing context processor puts a new history together
// from: the protected head, the recent tail, the summary message and the
// marker that flags summarised context as unverified.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/messages.hpp"
#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {

// Placed unchanged inside every summary message: tells the model that what
// follows was summarised and must be checked against files and commands.
inline constexpr std::string_view UNVERIFIED_CONTEXT_MARKER =
    "[Unverified context: summarised from earlier turns; verify against files and commands before relying on it]";

// The leading messages that stay in front whenever old messages are
// replaced: the run of system messages at the start of the list (possibly
// none) and, when the message right after them is a user message, that one
// too: the user's task, which every later turn works on. Always a prefix of
// `messages` that holds no tool call or tool result; never throws.
chat::Messages extract_protected_head(const chat::Messages& messages);

// For each message of `messages`, when it is a tool result, the index of the
// assistant message whose tool call it answers: the newest one before it
// that made a call of its id, else the last one after it; -1 for a result
// without such a call and for every other message. Linear time.
std::vector<std::int64_t> answered_call_messages(const chat::Messages& messages);

// The positions at which `messages` may be cut in two without parting a
// tool call from its result: entry i (0 to size, both included) is true when
// no tool result and the call it answers (answered_call_messages) lie on
// both sides of position i (one before i, the other at i or after). Calls
// without a result and results without a call bind nothing. Linear time.
std::vector<bool> tool_pair_safe_cuts(const chat::Messages& messages);

// The newest messages that fit `token_budget` (estimate_messages_tokens of
// each message, summed), in their order, never reaching into the protected
// head. The tail never parts a tool call from its result (it starts at a
// cut that tool_pair_safe_cuts allows) and never begins with a tool result:
// such leading results are dropped. A budget of 0 or less gives an empty
// list. Errors of the estimator propagate.
chat::Messages extract_recent_messages(const chat::Messages& messages, std::int64_t token_budget);

// One user message that carries `summary`: the text
// "[System note: Conversation Summary — not user input]", a line break, the
// marker, two line breaks and the summary's sections ("## User goal", ...;
// empty sections are left out). The chat id, when set, goes to the message's
// additional_kwargs under "chat_id". Never throws.
chat::MessagePtr create_summary_message(const infra::StructuredSummary& summary,
                                        std::optional<std::string> chat_id = std::nullopt);

}  // namespace orvo_agent_harness::agent::context_management::strategies
