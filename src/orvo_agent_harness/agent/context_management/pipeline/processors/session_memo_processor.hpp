// The session memo processor: shrinks a long conversation without a model
// call. Once the conversation has grown past a token threshold and the
// host's session notes are ready, it replaces the older messages by one
// summary message made from the notes, keeps the most recent messages word
// for word behind the protected head (the keep window below), and leaves a
// StructuredSummary built from the notes' sections on the context. When the
// notes are not ready after waiting for an update under way, or when the
// keep window would keep every message, it changes nothing and leaves the
// conversation to the recap processor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/messages.hpp"
#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"
#include "orvo_agent_harness/agent/context_management/tracking/session_notes.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {

// The keep window: the kept region is large enough when it holds at least
// MIN_KEEP_TOKENS tokens and MIN_KEEP_TEXT_MESSAGES text messages, or at
// least MAX_KEEP_TOKENS tokens (estimator units, summed per message).
inline constexpr std::int64_t MIN_KEEP_TOKENS = 10000;
inline constexpr std::int64_t MIN_KEEP_TEXT_MESSAGES = 5;
inline constexpr std::int64_t MAX_KEEP_TOKENS = 40000;

// The keep index: messages from it to the end are kept. 0 for an empty list.
// Every message after `last_summarized_idx` (those the notes do not cover)
// is kept; the region then grows backwards one message at a time until it
// is large enough (the message that makes it so is inside). The start is
// then widened for tool pairs and anchored to the latest user message.
// A `last_summarized_idx` below -1 counts as -1. Errors of the estimator
// propagate; the list is never changed.
std::int64_t _calculate_keep_index(const chat::Messages& messages, std::int64_t last_summarized_idx);

// Widens `start_index` backwards so that each tool result from it on keeps
// the assistant message that made its call (the earliest such message for
// the ids still missing). A start <= 0 or >= the length is returned as it is;
// ids that no earlier assistant message made are passed over.
std::int64_t _adjust_for_tool_pairs(const chat::Messages& messages, std::int64_t start_index);

// The index of the latest user message when it lies before `start` (logs
// "Anchored last user message (idx=%d) into kept region (was %d)" at debug
// level), else `start`.
std::int64_t _anchor_last_user_message(const chat::Messages& messages, std::int64_t start);

// Whether the message counts as a text message: a user or system message
// with non-empty content; an assistant message with text holding more than
// white space, or with a list holding a block typed "text"; never any other
// kind.
bool _has_text_content(const chat::MessagePtr& msg);

// The host estimator applied to a list holding just `msg`.
std::int64_t _estimate_single_message_tokens(const chat::MessagePtr& msg);

// The summary record from the notes: "task_spec" -> user_goal (first 300
// code points), "worklog" -> completed_actions (10 lines), "key_findings"
// (8), "errors_and_corrections" -> errors_and_fixes (8),
// "files_and_functions" -> files_modified (15), "current_state" ->
// last_action and active_state (first 300 code points each). An absent
// section gives an empty text or list. Errors of the notes propagate.
infra::StructuredSummary _build_structured_summary(const tracking::SessionNotes& notes);

// The cleaned lines of `content`: stripped, split into lines, each line
// stripped, its leading run of "-", "•" and "*" removed and stripped again;
// empty lines skipped; each kept line cut to 200 code points; at most
// `max_items` lines.
std::vector<std::string> _extract_lines(std::string_view content, std::size_t max_items = 10);

class SessionMemoProcessor : public BaseProcessor {
 public:
  // Stores both; the processor does not own the manager's notes.
  explicit SessionMemoProcessor(std::shared_ptr<tracking::SessionNotesManager> manager,
                                std::int64_t summarize_trigger_threshold = 115200);

  // "session_notes".
  std::string name() const override;

  // False below the threshold (the notes are not asked), else whether the
  // manager's current notes are ready. No cache-preservation check. Raises
  // support::TypeError when there is no manager or no notes; errors of the
  // estimator and the notes propagate. Never suspends.
  runtime::Task<bool> should_process(ContextPtr context) override;

  // The compaction. Skips (info line, context unchanged, nothing awaited)
  // when the cache-preservation check holds. Awaits the manager's
  // wait_for_update; notes still not ready afterwards give a warning line and
  // the context unchanged. When the keep window (raised to the protected
  // head's length) would replace no message, it logs an info line and
  // leaves the context unchanged too: no summary message, no
  // `structured_summary`, no saving. Otherwise replaces `messages` by head + summary
  // message + kept messages (through the host's pre-compact context), adds
  // the saving (negative when the list grew) to `tokens_saved`, sets
  // `structured_summary`, notifies the cache-break detector and logs the
  // result. Never touches `metadata`. Nothing is caught: a cancellation
  // during the wait leaves the context untouched; an error after the
  // messages were replaced leaves what earlier steps wrote.
  runtime::Task<ContextPtr> process(ContextPtr context) override;

 private:
  std::shared_ptr<tracking::SessionNotes> current_notes() const;

  std::shared_ptr<tracking::SessionNotesManager> _manager;
  std::int64_t _summarize_trigger_threshold;
};

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
