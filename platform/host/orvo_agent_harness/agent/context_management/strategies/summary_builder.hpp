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

#include "chat/messages.hpp"
#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {

// Placed unchanged inside every summary message: tells the model that what
// follows was summarised and must be checked against files and commands.
inline constexpr std::string_view UNVERIFIED_CONTEXT_MARKER =
    "[Unverified context: summarised from earlier turns; verify against files and commands before relying on it]";

// The leading messages that stay in front whenever old messages are
// replaced: the run of system messages at the start of the list (possibly
// none). Always a prefix of `messages`; never throws.
chat::Messages extract_protected_head(const chat::Messages& messages);

// The newest messages that fit `token_budget` (estimate_messages_tokens of
// each message, summed), in their order, never reaching into the protected
// head. The tail never begins with a tool result whose call was left out:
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
