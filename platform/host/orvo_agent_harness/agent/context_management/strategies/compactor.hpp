// Stand-in for the host's compactor (module
// orvo_agent_harness.agent.context_management.strategies.compactor).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "chat/messages.hpp"
#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {

// The keywords of one compaction.
struct CompressOptions {
  std::int64_t dynamic_min_save = 0;
  infra::ContextConfig config = {};
  infra::ContextCompressOffloadCallback on_compress_offload = {};
  infra::ContextCompressEvictionCallback on_compress_eviction = {};
  std::optional<std::string> chat_id = std::nullopt;
  std::optional<std::string> user_id = std::nullopt;
  std::set<std::string> failed_tool_call_ids = {};
  std::set<std::string> focus_files = {};
  std::set<std::string> focus_modules = {};
  std::string user_goal_hint = {};
};

// The new message list and the tokens saved.
using CompressResult = std::pair<chat::Messages, std::int64_t>;

// Replaces old tool results by short forms, the marker
//   COMPACTED: <tool name>(<identifier>)
// and nothing else, the shape the deterministic recap summary reads back as
// a completed action. The tool name is the result's `name` with every
// character other than an ASCII letter, digit or "_" replaced by "_" ("tool"
// when it has none). The identifier says what the tool worked on, taken from
// the arguments of the call that the result answers: the first non-empty
// text among "path", "file_path", "filename", "file", "command", "cmd",
// "query", "pattern" and "url", else the first text argument (arguments that
// are a text count as one); of that, the first non-blank line, cut before
// its first ")", white space runs made one blank, as many whole words as fit
// in 60 characters (a longer first word is cut to 60). Without such a text
// (no call in the list, no text argument) the identifier is the call id,
// treated the same way, or "unknown".
// Spared: the results of the `config.keep_recent_calls` newest tool calls,
// results already compacted, results of `failed_tool_call_ids`, and results
// whose text names a focus file or module. Before a result is shortened the
// offload callback is awaited with its id and text; a result above
// `config.tool_result_evict_threshold` tokens is reported to the eviction
// callback (id, tool name). A callback's ordinary error is swallowed (the
// result is still compacted). When the saving is below `dynamic_min_save`
// nothing is changed and 0 is saved. Replaced results are new message
// objects; the input messages are never changed; no message is added or
// removed. Linear in the list. With a compactor installed through
// set_compactor_for_testing, that one answers.
runtime::Task<CompressResult> compress_messages_async(chat::Messages messages, CompressOptions options);

using Compactor = std::function<runtime::Task<CompressResult>(chat::Messages, CompressOptions)>;

// Test seam: installs `compactor` (empty restores the built-in) and gives
// back the previous one.
Compactor set_compactor_for_testing(Compactor compactor);

}  // namespace orvo_agent_harness::agent::context_management::strategies
