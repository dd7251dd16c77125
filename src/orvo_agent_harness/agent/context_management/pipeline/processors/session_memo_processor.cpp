// The session memo processor. The host's session notes already say what the
// conversation did, so once they are ready they can stand in for the older
// messages without a model call. The keep window decides how much of the
// recent conversation stays word for word: everything the notes do not
// cover yet, grown backwards to a floor of tokens and text messages, never
// splitting a tool call from its result and never dropping the user's
// latest message.
//
// Takes BaseProcessor and ProcessorContext from the pipeline base, and from
// the host: the token estimator, the session notes, the summary builder
// (protected head, unverified-context marker), the pre-compact context, the
// cache-break detector, StructuredSummary and the logger factory.
#include "orvo_agent_harness/agent/context_management/pipeline/processors/session_memo_processor.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "orvo_agent_harness/agent/context_management/infra/cache_break_detector.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/pre_compact_context.hpp"
#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"
#include "orvo_agent_harness/utils/logger_utils.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

constexpr std::string_view LOGGER_NAME =
    "orvo_agent_harness.agent.context_management.pipeline.processors.session_memo_processor";
constexpr std::string_view SUMMARY_HEADER = "[System note: Session Notes Summary \u2014 not user input]";
constexpr std::size_t SUMMARY_TEXT_FIELD_CHARS = 300;
constexpr std::size_t LINE_CHARS = 200;
constexpr std::string_view LINE_MARKERS = "-\u2022*";

support::Logger& logger() {
  static support::Logger& module_logger = utils::get_agent_logger(LOGGER_NAME);
  return module_logger;
}

bool region_is_large_enough(std::int64_t total_tokens, std::int64_t text_message_count) {
  return total_tokens >= MAX_KEEP_TOKENS ||
         (total_tokens >= MIN_KEEP_TOKENS && text_message_count >= MIN_KEEP_TEXT_MESSAGES);
}

std::set<std::string> call_ids(const chat::AIMessage& message) {
  std::set<std::string> ids;
  for (const chat::ToolCall& call : message.tool_calls) ids.insert(call.id);
  return ids;
}

// The section's text, or nullopt when the notes have none. An empty section
// gives an empty text, which fills a field as an absent one does.
std::optional<std::string> section_text(const tracking::SessionNotes& notes, const std::string& name) {
  std::optional<tracking::NotesSection> section = notes.get_section(name);
  if (!section) return std::nullopt;
  return section->content;
}

}  // namespace

// Picks the first index of the kept region. Suppose there are 10 messages and the notes cover up
// to index 7. The kept region then starts at 8, and messages 8 and 9 are measured. If they fall
// short, the region grows backwards through 7, 6 and so on until it is large enough or reaches 0.
// The start is then widened so tool pairs stay whole, and then so it includes the latest user
// message. An empty list gives 0.
std::int64_t _calculate_keep_index(const chat::Messages& messages, std::int64_t last_summarized_idx) {
  if (messages.empty()) return 0;
  const auto length = static_cast<std::int64_t>(messages.size());
  // An index below -1 would start the sum before the list; the notes then
  // cover nothing, as with -1.
  const std::int64_t covered = std::max<std::int64_t>(last_summarized_idx, -1);
  // When the notes claim to cover the whole list or more, start is set to length. The forward sum
  // is then empty, and the backward walk begins at the last message.
  std::int64_t start = covered >= length ? length : covered + 1;

  std::int64_t total_tokens = 0;
  std::int64_t text_message_count = 0;
  for (std::int64_t i = start; i < length; ++i) {
    const chat::MessagePtr& message = messages[static_cast<std::size_t>(i)];
    total_tokens += _estimate_single_message_tokens(message);
    if (_has_text_content(message)) ++text_message_count;
  }

  // start is moved before the check, so the message that pushes the region past the floor is kept.
  // If the floor is never reached, start ends at 0 and every message is kept.
  if (!region_is_large_enough(total_tokens, text_message_count)) {
    for (std::int64_t i = start - 1; i >= 0; --i) {
      const chat::MessagePtr& message = messages[static_cast<std::size_t>(i)];
      total_tokens += _estimate_single_message_tokens(message);
      if (_has_text_content(message)) ++text_message_count;
      start = i;
      if (region_is_large_enough(total_tokens, text_message_count)) break;
    }
  }

  // Both steps can only move the start earlier or leave it as it is. Neither can drop a message
  // that the floor already kept.
  start = _adjust_for_tool_pairs(messages, start);
  return _anchor_last_user_message(messages, start);
}

// Moves start_index back so that every tool result in the kept region also keeps the AI message
// that made its call. For example, if the kept region holds a ToolMessage for call "a" and the AI
// message with call "a" sits at start_index-2, the result is start_index-2. Call ids that are
// never found leave the start at the earliest match found, or unchanged.
std::int64_t _adjust_for_tool_pairs(const chat::Messages& messages, std::int64_t start_index) {
  const auto length = static_cast<std::int64_t>(messages.size());
  // An index of 0 already keeps everything, and an index at or past the end keeps nothing, so
  // neither can split a pair.
  if (start_index <= 0 || start_index >= length) return start_index;

  std::set<std::string> tool_result_ids;
  std::set<std::string> kept_tool_use_ids;
  for (std::int64_t i = start_index; i < length; ++i) {
    const chat::MessagePtr& message = messages[static_cast<std::size_t>(i)];
    if (auto* tool = chat::as<chat::ToolMessage>(message)) {
      tool_result_ids.insert(tool->tool_call_id);
    } else if (auto* ai = chat::as<chat::AIMessage>(message); ai != nullptr && !ai->tool_calls.empty()) {
      std::set<std::string> ids = call_ids(*ai);
      kept_tool_use_ids.insert(ids.begin(), ids.end());
    }
  }
  if (tool_result_ids.empty()) return start_index;

  std::set<std::string> needed;
  // set_difference needs sorted ranges, which std::set gives. needed holds the result ids whose
  // calls lie before the start.
  std::set_difference(tool_result_ids.begin(), tool_result_ids.end(), kept_tool_use_ids.begin(),
                      kept_tool_use_ids.end(), std::inserter(needed, needed.end()));
  if (needed.empty()) return start_index;

  std::int64_t adjusted = start_index;
  for (std::int64_t i = start_index - 1; i >= 0; --i) {
    auto* ai = chat::as<chat::AIMessage>(messages[static_cast<std::size_t>(i)]);
    if (ai == nullptr || ai->tool_calls.empty()) continue;
    const std::set<std::string> found_ids = call_ids(*ai);
    bool shares = false;
    for (const std::string& id : found_ids) {
      if (needed.count(id)) shares = true;
    }
    // One AI message may carry several calls, so all of its ids leave needed at once. adjusted
    // only ever moves to an earlier matching message.
    if (shares) {
      adjusted = i;
      for (const std::string& id : found_ids) needed.erase(id);
    }
    if (needed.empty()) break;
  }
  return adjusted;
}

// Looks only at the last HumanMessage in the list. If that message lies before start, the start
// moves back to it. Otherwise, or when the list has no HumanMessage, start is returned unchanged.
std::int64_t _anchor_last_user_message(const chat::Messages& messages, std::int64_t start) {
  for (auto i = static_cast<std::int64_t>(messages.size()) - 1; i >= 0; --i) {
    if (chat::as<chat::HumanMessage>(messages[static_cast<std::size_t>(i)]) == nullptr) continue;
    if (i < start) {
      logger().debug("Anchored last user message (idx=%d) into kept region (was %d)", i, start);
      return i;
    }
    return start;
  }
  return start;
}

// Counts a message as text for the keep floor. Human and system messages count when
// support::is_set accepts their content. An AI message counts when its content is a non-blank
// string, or an array with any object block whose "type" is "text". Tool messages and every other
// kind never count.
bool _has_text_content(const chat::MessagePtr& msg) {
  if (chat::as<chat::HumanMessage>(msg) != nullptr || chat::as<chat::SystemMessage>(msg) != nullptr) {
    return support::is_set(msg->content);
  }
  if (chat::as<chat::AIMessage>(msg) != nullptr) {
    const support::Value& content = msg->content;
    if (content.is_string()) return !support::py_strip(content.get_ref<const std::string&>()).empty();
    if (content.is_array()) {
      return std::any_of(content.begin(), content.end(), [](const support::Value& block) {
        if (!block.is_object()) return false;
        auto type = block.find("type");
        return type != block.end() && *type == "text";
      });
    }
  }
  return false;
}

std::int64_t _estimate_single_message_tokens(const chat::MessagePtr& msg) {
  return utils::estimate_message_tokens(msg);
}

// Maps the note sections onto summary fields. task_spec and current_state are cut by cp_prefix to
// SUMMARY_TEXT_FIELD_CHARS, and current_state fills both last_action and active_state. The list
// fields take at most 10 worklog, 8 findings, 8 error and 15 file lines. A missing section gives
// an empty string or an empty list.
infra::StructuredSummary _build_structured_summary(const tracking::SessionNotes& notes) {
  const std::optional<std::string> task_spec = section_text(notes, "task_spec");
  const std::optional<std::string> current_state = section_text(notes, "current_state");
  const std::optional<std::string> worklog = section_text(notes, "worklog");
  const std::optional<std::string> key_findings = section_text(notes, "key_findings");
  const std::optional<std::string> files_and_functions = section_text(notes, "files_and_functions");
  const std::optional<std::string> errors_and_corrections = section_text(notes, "errors_and_corrections");

  const std::string state = current_state ? support::cp_prefix(*current_state, SUMMARY_TEXT_FIELD_CHARS) : "";
  return infra::StructuredSummary{
      .user_goal = task_spec ? support::cp_prefix(*task_spec, SUMMARY_TEXT_FIELD_CHARS) : "",
      .completed_actions = worklog ? _extract_lines(*worklog, 10) : std::vector<std::string>{},
      .key_findings = key_findings ? _extract_lines(*key_findings, 8) : std::vector<std::string>{},
      .errors_and_fixes = errors_and_corrections ? _extract_lines(*errors_and_corrections, 8) : std::vector<std::string>{},
      .files_modified = files_and_functions ? _extract_lines(*files_and_functions, 15) : std::vector<std::string>{},
      .last_action = state,
      .active_state = state,
  };
}

// Turns a notes section into list items. Each line is stripped, loses any leading run of
// LINE_MARKERS characters, and is stripped again. For example, "  - * fixed parser  " becomes
// "fixed parser". Blank lines are skipped, each item is cut to LINE_CHARS, and collection stops at
// max_items. A max_items of 0 returns nothing.
std::vector<std::string> _extract_lines(std::string_view content, std::size_t max_items) {
  std::vector<std::string> result;
  if (max_items == 0) return result;
  for (const std::string& raw : support::splitlines(support::py_strip(content))) {
    std::string line = support::py_strip(support::py_lstrip_chars(support::py_strip(raw), LINE_MARKERS));
    if (line.empty()) continue;
    result.push_back(support::cp_prefix(line, LINE_CHARS));
    if (result.size() >= max_items) break;
  }
  return result;
}

SessionMemoProcessor::SessionMemoProcessor(std::shared_ptr<tracking::SessionNotesManager> manager,
                                           std::int64_t summarize_trigger_threshold)
    : _manager(std::move(manager)), _summarize_trigger_threshold(summarize_trigger_threshold) {}

std::string SessionMemoProcessor::name() const { return "session_notes"; }

// Throws TypeError rather than returning null when either the manager or its notes are missing.
std::shared_ptr<tracking::SessionNotes> SessionMemoProcessor::current_notes() const {
  if (_manager == nullptr) throw support::TypeError("SessionMemoProcessor has no session notes manager");
  if (_manager->notes == nullptr) throw support::TypeError("session notes manager holds no notes");
  return _manager->notes;
}

// The token threshold is checked first. Below it, the notes are never read, so a missing manager
// does not throw.
runtime::Task<bool> SessionMemoProcessor::should_process(ContextPtr context) {
  const std::int64_t tokens = utils::estimate_messages_tokens(context->messages);
  if (tokens < _summarize_trigger_threshold) co_return false;
  co_return current_notes()->is_ready();
}

// Order matters here. The cache check comes first, then the wait for notes, then the readiness
// check, and only then are messages replaced. Any early co_return hands back the context untouched
// for the later stages.
runtime::Task<ContextPtr> SessionMemoProcessor::process(ContextPtr context) {
  if (_skip_for_cache_preservation(*context, logger(), "[SessionNotes]")) co_return context;

  if (_manager == nullptr) throw support::TypeError("SessionMemoProcessor has no session notes manager");
  // Awaited before the notes are read, so the readiness check and last_updated_message_idx below
  // are taken after the wait.
  co_await _manager->wait_for_update();
  const std::shared_ptr<tracking::SessionNotes> notes = current_notes();
  if (!notes->is_ready()) {
    logger().warning("[SessionNotes] Notes not ready after wait, falling through to Summarize");
    co_return context;
  }

  const chat::Messages protected_head = strategies::extract_protected_head(context->messages);
  const auto length = static_cast<std::int64_t>(context->messages.size());
  const auto head_length = static_cast<std::int64_t>(protected_head.size());
  std::int64_t keep_start = _calculate_keep_index(context->messages, notes->last_updated_message_idx);
  // The clamp keeps the protected head out of the recent slice and keeps the index inside the
  // list. For example, with a head of 2 and a computed start of 1, keep_start becomes 2.
  keep_start = std::clamp<std::int64_t>(keep_start, head_length, length);
  // A summary in front of every message would only make the list longer and
  // leave a structured summary that makes the recap stand down: the run is
  // left as it is for the later stages.
  if (keep_start <= head_length) {
    logger().info("[SessionNotes] Keep window holds every message, nothing to replace; falling through to Summarize");
    co_return context;
  }

  // Measured before the list is replaced, so that saved compares the old list with the new one.
  const std::int64_t original_tokens = utils::estimate_messages_tokens(context->messages);
  // first is the notes text to use, and second tells whether any section was shortened for length.
  const std::pair<std::string, bool> compact = notes->truncate_for_compact();
  if (compact.second) logger().info("[SessionNotes] Some sections were truncated for length");

  std::string summary_text(SUMMARY_HEADER);
  summary_text += "\n";
  summary_text += strategies::UNVERIFIED_CONTEXT_MARKER;
  summary_text += "\n\n";
  summary_text += compact.first;
  // The summary is built from the header line, the unverified-context marker, a blank line and the
  // notes text, and is sent as a HumanMessage.
  chat::MessagePtr summary_message = std::make_shared<chat::HumanMessage>(summary_text);

  // Messages between the protected head and keep_start appear in neither slice. The summary stands
  // in for them.
  const chat::Messages recent_messages(context->messages.begin() + keep_start, context->messages.end());

  const chat::Messages summary_messages{summary_message};
  // The new list is whatever prepend_pre_compact_message builds from the protected head, the
  // summary and the recent slice, using the context.
  context->messages =
      strategies::prepend_pre_compact_message(protected_head, summary_messages, recent_messages, *context);

  const std::int64_t new_tokens = utils::estimate_messages_tokens(context->messages);
  // saved is negative when the new list estimates larger than the old one, and it is added as it
  // is.
  const std::int64_t saved = original_tokens - new_tokens;
  context->tokens_saved += saved;

  // Built from the full notes sections, not from the text truncate_for_compact returned.
  context->structured_summary = _build_structured_summary(*notes);

  // Runs only when a detector is registered, and only after the messages have actually been
  // replaced.
  if (auto detector = infra::get_cache_break_detector()) detector->notify_compaction();

  logger().info("[SessionNotes] Compacted with notes: %d -> %d tokens (saved %d) | zero API calls", original_tokens,
                new_tokens, saved);
  co_return context;
}

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
