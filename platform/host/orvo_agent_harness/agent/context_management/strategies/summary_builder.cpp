// The summary builder: the head, the tail and the summary message of a
// compacted history.
#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "orvo_agent_harness/utils/token_estimation.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

// Opens every summary message. The escape is the em dash that the header documents.
constexpr std::string_view SUMMARY_HEADER = "[System note: Conversation Summary \u2014 not user input]";

// An empty text adds no section at all, so the summary shows only the fields the model filled.
void add_text(std::string& out, std::string_view title, const std::string& text) {
  if (text.empty()) return;
  out += "\n\n## ";
  out += title;
  out += "\n";
  out += text;
}

// Each item becomes a "- " bullet on its own line under the heading. An empty list is left out
// like an empty text.
void add_list(std::string& out, std::string_view title, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += "\n\n## ";
  out += title;
  for (const std::string& item : items) out += "\n- " + item;
}

}  // namespace

// A null entry ends the scan as well, so the head stays a prefix. At most one user message is
// kept, and only when it directly follows the system run.
chat::Messages extract_protected_head(const chat::Messages& messages) {
  chat::Messages head;
  std::size_t i = 0;
  while (i < messages.size() && messages[i] != nullptr && messages[i]->type() == "system") {
    head.push_back(messages[i++]);
  }
  if (i < messages.size() && messages[i] != nullptr && messages[i]->type() == "human") head.push_back(messages[i]);
  return head;
}

std::vector<std::int64_t> answered_call_messages(const chat::Messages& messages) {
  const std::size_t size = messages.size();
  // Every entry starts at -1, which stays for non-results and for results whose id matches no
  // call.
  std::vector<std::int64_t> answered(size, -1);
  // A result almost always answers the newest assistant message with calls
  // before it; only the others look their call up by id, in a table of every
  // call's messages that is built on the first such result.
  std::unordered_map<std::string_view, std::vector<std::size_t>> calls_by_id;
  bool table_built = false;
  // The table is built lazily, in index order, so each id's positions come out ascending.
  // upper_bound finds the first call after the result, and the one before it is the newest call
  // before the result. When no call precedes the result, the last call after it is taken. For a
  // result at 0 with its call at 2, this gives 2.
  auto find_call = [&](std::string_view id, std::size_t result) -> std::int64_t {
    if (!table_built) {
      table_built = true;
      for (std::size_t i = 0; i < size; ++i) {
        if (auto* ai = chat::as<chat::AIMessage>(messages[i])) {
          for (const chat::ToolCall& call : ai->tool_calls) calls_by_id[call.id].push_back(i);
        }
      }
    }
    auto found = calls_by_id.find(id);
    if (found == calls_by_id.end()) return -1;
    const std::vector<std::size_t>& at = found->second;  // ascending
    auto after = std::upper_bound(at.begin(), at.end(), result);
    return static_cast<std::int64_t>(after == at.begin() ? at.back() : *(after - 1));
  };
  // Tracks the newest assistant message that made calls, so most results resolve without touching
  // the table.
  const chat::AIMessage* newest_caller = nullptr;
  std::size_t newest_caller_at = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (auto* ai = chat::as<chat::AIMessage>(messages[i])) {
      if (!ai->tool_calls.empty()) {
        newest_caller = ai;
        newest_caller_at = i;
      }
    } else if (auto* tool = chat::as<chat::ToolMessage>(messages[i])) {
      const bool answers_newest =
          newest_caller != nullptr &&
          std::any_of(newest_caller->tool_calls.begin(), newest_caller->tool_calls.end(),
                      [tool](const chat::ToolCall& call) { return call.id == tool->tool_call_id; });
      answered[i] = answers_newest ? static_cast<std::int64_t>(newest_caller_at) : find_call(tool->tool_call_id, i);
    }
  }
  return answered;
}

// Uses a difference array. For {h, call, result, h}, the pair (1,2) adds 1 at change[2] and
// subtracts 1 at change[3], so only cut 2 is unsafe.
std::vector<bool> tool_pair_safe_cuts(const chat::Messages& messages) {
  const std::size_t size = messages.size();
  // Each pair (call at a, result at b) forbids the cuts a < i <= b (or
  // b < i <= a): marked by +1 at the first forbidden cut and -1 after the last.
  std::vector<std::int64_t> change(size + 2, 0);
  const std::vector<std::int64_t> answered = answered_call_messages(messages);
  for (std::size_t b = 0; b < size; ++b) {
    if (answered[b] < 0) continue;
    const auto a = static_cast<std::size_t>(answered[b]);
    if (a == b) continue;
    ++change[std::min(a, b) + 1];
    --change[std::max(a, b) + 1];
  }
  std::vector<bool> safe(size + 1);
  std::int64_t open_pairs = 0;
  // Every pair adds +1 and -1 at indices no larger than size, so the running sum at i == size is 0
  // and the end is always a safe cut.
  for (std::size_t i = 0; i <= size; ++i) {
    open_pairs += change[i];
    safe[i] = open_pairs == 0;
  }
  return safe;
}

// Walks back from the end while each message still fits the remaining budget, and stops at the
// protected head. Then it moves forward to a safe cut that is not a tool result. Moving forward
// only drops messages, so the budget still holds.
chat::Messages extract_recent_messages(const chat::Messages& messages, std::int64_t token_budget) {
  const std::size_t head_size = extract_protected_head(messages).size();
  std::size_t start = messages.size();
  std::int64_t used = 0;
  while (start > head_size) {
    const std::int64_t tokens = utils::estimate_message_tokens(messages[start - 1]);
    if (used + tokens > token_budget) break;
    used += tokens;
    --start;
  }
  const std::vector<bool> safe = tool_pair_safe_cuts(messages);
  // Stops at messages.size() at the latest, which is always safe, so messages[start] is only read
  // in range.
  while (start < messages.size() &&
         (!safe[start] || (messages[start] != nullptr && messages[start]->type() == "tool"))) {
    ++start;
  }
  return chat::Messages(messages.begin() + static_cast<long>(start), messages.end());
}

// The sections come in a fixed order, whatever order the summary's fields were filled in.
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
  // Without a chat id, the message carries no "chat_id" key at all.
  if (chat_id) message->additional_kwargs["chat_id"] = *chat_id;
  return message;
}

}  // namespace orvo_agent_harness::agent::context_management::strategies
