// The summary builder: the head, the tail and the summary message of a
// compacted history.
#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"

#include <memory>

#include "orvo_agent_harness/utils/token_estimation.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

constexpr std::string_view SUMMARY_HEADER = "[System note: Conversation Summary \u2014 not user input]";

void add_text(std::string& out, std::string_view title, const std::string& text) {
  if (text.empty()) return;
  out += "\n\n## ";
  out += title;
  out += "\n";
  out += text;
}

void add_list(std::string& out, std::string_view title, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += "\n\n## ";
  out += title;
  for (const std::string& item : items) out += "\n- " + item;
}

}  // namespace

chat::Messages extract_protected_head(const chat::Messages& messages) {
  chat::Messages head;
  for (const chat::MessagePtr& message : messages) {
    if (message == nullptr || message->type() != "system") break;
    head.push_back(message);
  }
  return head;
}

chat::Messages extract_recent_messages(const chat::Messages& messages, std::int64_t token_budget) {
  const std::size_t head_size = extract_protected_head(messages).size();
  std::size_t start = messages.size();
  std::int64_t used = 0;
  while (start > head_size) {
    chat::Messages one{messages[start - 1]};
    const std::int64_t tokens = utils::estimate_messages_tokens(one);
    if (used + tokens > token_budget) break;
    used += tokens;
    --start;
  }
  while (start < messages.size() && messages[start] != nullptr && messages[start]->type() == "tool") ++start;
  return chat::Messages(messages.begin() + static_cast<long>(start), messages.end());
}

chat::MessagePtr create_summary_message(const infra::StructuredSummary& summary, std::optional<std::string> chat_id) {
  std::string text(SUMMARY_HEADER);
  text += "\n";
  text += UNVERIFIED_CONTEXT_MARKER;
  add_text(text, "User goal", summary.user_goal);
  add_text(text, "Active task", summary.active_task);
  add_list(text, "Completed actions", summary.completed_actions);
  add_list(text, "Key findings", summary.key_findings);
  add_list(text, "Errors and fixes", summary.errors_and_fixes);
  add_list(text, "Files modified", summary.files_modified);
  add_text(text, "Last action", summary.last_action);
  add_text(text, "Active state", summary.active_state);
  add_text(text, "Context dump", summary.context_dump_path);
  auto message = std::make_shared<chat::HumanMessage>(text);
  if (chat_id) message->additional_kwargs["chat_id"] = *chat_id;
  return message;
}

}  // namespace orvo_agent_harness::agent::context_management::strategies
