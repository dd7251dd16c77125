// Stand-in for the host's summarizer (module
// orvo_agent_harness.agent.context_management.strategies.summarizer): the
// decision whether a conversation must be summarised, and the model-written
// structured summary that replaces its history.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "chat/messages.hpp"
#include "chat/model.hpp"
#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {

// Share of the window from which a summary is due.
inline constexpr double SUMMARIZE_THRESHOLD_RATIO = 0.8;

// Whether a summary is due: the larger of the estimate of `messages` and,
// unless `ignore_api_tokens`, the input tokens the provider reported on the
// newest assistant message (additional_kwargs "usage_metadata" ->
// "input_tokens", when an integer) reaches SUMMARIZE_THRESHOLD_RATIO of the
// window (`max_context_tokens`, 128000 when unset or 0). With a decider
// installed through set_summarize_decider_for_testing, that one answers (its
// errors propagate).
bool should_summarize(const chat::Messages& messages, const infra::ContextConfig& config, bool ignore_api_tokens);

using SummarizeDecider = std::function<bool(const chat::Messages&, const infra::ContextConfig&, bool)>;
// Test seam: installs `decider` (empty restores the built-in rule) and gives
// back the previous one.
SummarizeDecider set_summarize_decider_for_testing(SummarizeDecider decider);

// What generate_structured_summary is asked (the host passes these by
// keyword).
struct SummaryRequest {
  chat::Messages messages;
  std::shared_ptr<chat::BaseChatModel> llm;
  std::optional<std::string> chat_id;
  infra::ContextConfig config;
  // What the summary should dwell on; may be empty.
  std::string focus_topic;
  // The host's pre-compact message, kept right behind the head; may be null.
  chat::MessagePtr pre_compact_message;
};

// Asks `llm` for a structured summary of the messages: one call whose answer
// must be a JSON object with the StructuredSummary fields (texts, and lists
// of texts for completed_actions, key_findings, errors_and_fixes,
// files_modified; absent fields keep their defaults). Gives the new history
// (protected head, pre-compact message when there is one, the summary
// message, the recent tail within `tail_budget_ratio` of the window, 0.2 when
// unset) and the summary. Raises std::invalid_argument("no model client")
// without a client, what the model raises, support::JsonDecodeError for an
// answer that is not JSON and support::ValidationError for one that is not a
// summary object.
runtime::Task<std::pair<chat::Messages, infra::StructuredSummary>> generate_structured_summary(
    SummaryRequest request);

}  // namespace orvo_agent_harness::agent::context_management::strategies
