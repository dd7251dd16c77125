// The host's context-management records (module
// orvo_agent_harness.agent.context_management.infra.schemas).
//
// StructuredSummary is the summary a summarizing context processor leaves on
// the pipeline's context for the host to persist. It is a plain record, built
// by field name (designated initialisers); a field left out keeps its default.
//
// ContextConfig is the compaction configuration a context processor holds.
// It is a plain copyable record: a copy with one field changed (the host's
// `replace`) is a copy followed by an assignment; the source stays as it is.
//
// The three context callback types are what the host hands to the squeeze
// processor: the offload and eviction callbacks go on to the compactor, which
// alone calls them; the snapshot callback is awaited by the processor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/messages.hpp"
#include "runtime/callback.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::context_management::infra {

struct StructuredSummary {
  std::string user_goal = {};
  std::vector<std::string> completed_actions = {};
  std::vector<std::string> key_findings = {};
  std::vector<std::string> errors_and_fixes = {};
  std::vector<std::string> files_modified = {};
  std::string last_action = {};
  std::string active_state = {};
  std::string context_dump_path = {};
  std::string active_task = {};

  bool operator==(const StructuredSummary&) const = default;
};

// The compaction configuration. Token counts are in the units of
// utils::estimate_messages_tokens. Nothing is validated.
struct ContextConfig {
  // Tokens of the model's context window; nullopt or 0 means "not
  // configured" (readers then use their own default window).
  std::optional<std::int64_t> max_context_tokens = 128000;
  // A single tool result above this many tokens is evicted (offloaded whole)
  // by the compactor rather than shortened.
  std::int64_t tool_result_evict_threshold = 5000;
  // The static minimum a compaction must save, in tokens; the context budget
  // derives the dynamic one from it.
  std::int64_t compress_min_save = 3000;
  // How many rounds of old tool output the compactor works through per run.
  std::int64_t compress_batch_rounds = 5;
  // How many of the most recent complete tool calls compaction spares.
  std::int64_t keep_recent_calls = 5;
  // The static compress threshold in tokens; the context budget derives the
  // dynamic one from it.
  std::int64_t compress_threshold = 80000;
  // Share of the window reserved for the recent tail kept behind a summary;
  // nullopt when the configuration carries none.
  std::optional<double> tail_budget_ratio = 0.2;

  bool operator==(const ContextConfig&) const = default;
};

// The window in tokens that a reader of `config` works with:
// `max_context_tokens`, or DEFAULT_WINDOW_TOKENS when that is unset or 0.
inline constexpr std::int64_t DEFAULT_WINDOW_TOKENS = 128000;
inline std::int64_t effective_window(const ContextConfig& config) {
  if (config.max_context_tokens && *config.max_context_tokens != 0) return *config.max_context_tokens;
  return DEFAULT_WINDOW_TOKENS;
}

// The host's default configuration (every field at its default).
inline const ContextConfig DEFAULT_CONTEXT_CONFIG{};

// Called by the compactor, awaited, with the identifier of a tool call and
// the full text of its result, before that result is shortened, so that the
// host can keep the original. Plain or asynchronous.
using ContextCompressOffloadCallback = runtime::Callback<std::string, std::string>;

// Called by the compactor, awaited, with the identifier of a tool call and
// the tool's name when a result above `tool_result_evict_threshold` is
// evicted from the history. Plain or asynchronous.
using ContextCompressEvictionCallback = runtime::Callback<std::string, std::string>;

// Awaited by the squeeze processor before a compaction with the full message
// list, the chat id and the user id. Gives the path of the snapshot it wrote,
// or nullopt / an empty text when it saved nothing. An empty function is
// "no callback". Always asynchronous.
using ContextSnapshotCallback = std::function<runtime::Task<std::optional<std::string>>(
    chat::Messages messages, std::optional<std::string> chat_id, std::optional<std::string> user_id)>;

}  // namespace orvo_agent_harness::agent::context_management::infra
