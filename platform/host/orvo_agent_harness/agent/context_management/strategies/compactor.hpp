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

// Replaces old tool results by short forms "COMPACTED: <tool name>
// (<tool_call_id>)". Spared: the results of the `config.keep_recent_calls`
// newest tool calls, results already compacted, results of
// `failed_tool_call_ids`, and results whose text names a focus file or
// module. Before a result is shortened the offload callback is awaited with
// its id and text; a result above `config.tool_result_evict_threshold`
// tokens is reported to the eviction callback (id, tool name). A callback's
// ordinary error is swallowed (the result is still compacted). When the
// saving is below `dynamic_min_save` nothing is changed and 0 is saved.
// Replaced results are new message objects; the input messages are never
// changed. With a compactor installed through set_compactor_for_testing,
// that one answers.
runtime::Task<CompressResult> compress_messages_async(chat::Messages messages, CompressOptions options);

using Compactor = std::function<runtime::Task<CompressResult>(chat::Messages, CompressOptions)>;

// Test seam: installs `compactor` (empty restores the built-in) and gives
// back the previous one.
Compactor set_compactor_for_testing(Compactor compactor);

}  // namespace orvo_agent_harness::agent::context_management::strategies
