// The summarizer: a token rule for when to summarise, and one structured
// model call for the summary itself.
#include "orvo_agent_harness/agent/context_management/strategies/summarizer.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "support/errors.hpp"
#include "support/json_text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

// Share of the effective window given to the recent messages kept after the summary, used when
// config.tail_budget_ratio is unset.
constexpr double DEFAULT_TAIL_BUDGET_RATIO = 0.2;

// summary_from reads back the keys named here; a key the model leaves out or sets to null becomes
// an empty text or list.
constexpr std::string_view SUMMARY_INSTRUCTIONS =
    "Summarise the conversation below for the agent that continues it. Answer with one JSON object with the "
    "keys user_goal, last_action, active_state, active_task (texts) and completed_actions, key_findings, "
    "errors_and_fixes, files_modified (lists of texts). Answer with the JSON object only.";

// Process-wide replacement for should_summarize's rule; while it is empty, the built-in token rule
// answers.
SummarizeDecider& decider() {
  static SummarizeDecider instance;
  return instance;
}

// Only the newest AI message is read. If it lacks an integer usage_metadata.input_tokens the
// result is 0, and older AI messages are not consulted; with no AI message the result is 0 as
// well.
std::int64_t reported_input_tokens(const chat::Messages& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (chat::as<chat::AIMessage>(*it) == nullptr) continue;
    const support::Value& kwargs = (*it)->additional_kwargs;
    if (!kwargs.is_object()) return 0;
    auto usage = kwargs.find("usage_metadata");
    if (usage == kwargs.end() || !usage->is_object()) return 0;
    auto input = usage->find("input_tokens");
    return input != usage->end() && input->is_number_integer() ? input->get<std::int64_t>() : 0;
  }
  return 0;
}

std::string text_of(const chat::BaseMessage& message) {
  // Non-text content is written out with py_repr so that it still reaches the transcript.
  return message.content.is_string() ? message.content.get<std::string>() : support::py_repr(message.content);
}

std::string text_field(const support::Value& answer, std::string_view key) {
  auto found = answer.find(key);
  // A missing or null key gives an empty text; any other non-text value fails the whole summary
  // with a ValidationError.
  if (found == answer.end() || found->is_null()) return {};
  if (!found->is_string()) throw support::ValidationError("summary field " + std::string(key) + " is not a text");
  return found->get<std::string>();
}

// Same rule for lists, and every item must be a text: a single number among the items rejects the
// summary.
std::vector<std::string> list_field(const support::Value& answer, std::string_view key) {
  std::vector<std::string> items;
  auto found = answer.find(key);
  if (found == answer.end() || found->is_null()) return items;
  if (!found->is_array()) throw support::ValidationError("summary field " + std::string(key) + " is not a list");
  for (const support::Value& item : *found) {
    if (!item.is_string()) {
      throw support::ValidationError("summary field " + std::string(key) + " holds an item that is not a text");
    }
    items.push_back(item.get<std::string>());
  }
  return items;
}

// Keys other than these nine are ignored; a reply that is not a JSON object is rejected before any
// field is read.
infra::StructuredSummary summary_from(const support::Value& answer) {
  if (!answer.is_object()) throw support::ValidationError("summary answer is not a JSON object");
  return infra::StructuredSummary{
      .user_goal = text_field(answer, "user_goal"),
      .completed_actions = list_field(answer, "completed_actions"),
      .key_findings = list_field(answer, "key_findings"),
      .errors_and_fixes = list_field(answer, "errors_and_fixes"),
      .files_modified = list_field(answer, "files_modified"),
      .last_action = text_field(answer, "last_action"),
      .active_state = text_field(answer, "active_state"),
      .context_dump_path = text_field(answer, "context_dump_path"),
      .active_task = text_field(answer, "active_task"),
  };
}

chat::Messages build_prompt(const SummaryRequest& request) {
  std::string transcript;
  // One line per message in list order, shaped "<type>: <text>"; null entries are skipped.
  for (const chat::MessagePtr& message : request.messages) {
    if (message == nullptr) continue;
    transcript += message->type() + ": " + text_of(*message) + "\n";
  }
  // An empty focus_topic adds nothing to the transcript.
  if (!request.focus_topic.empty()) transcript += "\nFocus on: " + request.focus_topic + "\n";
  return chat::Messages{std::make_shared<chat::SystemMessage>(std::string(SUMMARY_INSTRUCTIONS)),
                        std::make_shared<chat::HumanMessage>(transcript)};
}

}  // namespace

bool should_summarize(const chat::Messages& messages, const infra::ContextConfig& config, bool ignore_api_tokens) {
  if (decider()) return decider()(messages, config, ignore_api_tokens);
  std::int64_t tokens = utils::estimate_messages_tokens(messages);
  // Example: an estimate of 50,000 tokens, with 90,000 reported by the newest AI message, is
  // judged as 90,000 unless ignore_api_tokens is set.
  if (!ignore_api_tokens) tokens = std::max(tokens, reported_input_tokens(messages));
  // Compared in doubles, so the threshold is the effective window times SUMMARIZE_THRESHOLD_RATIO
  // without rounding; reaching it exactly already counts.
  return static_cast<double>(tokens) >= static_cast<double>(infra::effective_window(config)) * SUMMARIZE_THRESHOLD_RATIO;
}

SummarizeDecider set_summarize_decider_for_testing(SummarizeDecider replacement) {
  // After the swap, replacement holds the previous decider, which is what comes back.
  std::swap(decider(), replacement);
  return replacement;
}

runtime::Task<std::pair<chat::Messages, infra::StructuredSummary>> generate_structured_summary(
    SummaryRequest request) {
  // Fails before any prompt is built or any model call is made.
  if (request.llm == nullptr) throw std::invalid_argument("no model client");
  chat::Messages prompt = build_prompt(request);
  chat::MessagePtr reply = co_await request.llm->ainvoke(std::move(prompt));
  // A null reply or non-text content is rejected before the text is parsed as JSON.
  if (reply == nullptr || !reply->content.is_string()) {
    throw support::ValidationError("summary answer is not a text");
  }
  infra::StructuredSummary summary = summary_from(support::parse_json(reply->content.get<std::string>()));

  const double ratio = request.config.tail_budget_ratio.value_or(DEFAULT_TAIL_BUDGET_RATIO);
  // Example: an effective window of 100,000 with the default ratio of 0.2 gives a budget of 20,000
  // tokens; the cast drops any fraction.
  const auto budget = static_cast<std::int64_t>(static_cast<double>(infra::effective_window(request.config)) * ratio);
  // The new history is the head, then the pre-compact message when one is given, then the summary
  // message, then the recent messages that extract_recent_messages picks for the budget.
  chat::Messages result = extract_protected_head(request.messages);
  if (request.pre_compact_message != nullptr) result.push_back(request.pre_compact_message);
  result.push_back(create_summary_message(summary, request.chat_id));
  for (chat::MessagePtr& message : extract_recent_messages(request.messages, budget)) result.push_back(message);
  co_return std::pair<chat::Messages, infra::StructuredSummary>(std::move(result), std::move(summary));
}

}  // namespace orvo_agent_harness::agent::context_management::strategies
