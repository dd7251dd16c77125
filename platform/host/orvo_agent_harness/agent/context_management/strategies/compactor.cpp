// The compactor: old tool output is the bulk of a long agent conversation
// and the least needed later, so it is replaced by a marker that names the
// tool and the call; the newest calls and what the user is working on stay.
#include "orvo_agent_harness/agent/context_management/strategies/compactor.hpp"

#include <exception>
#include <memory>

#include "orvo_agent_harness/agent/context_management/strategies/summary_builder.hpp"
#include "orvo_agent_harness/utils/logger_utils.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "support/logging.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::context_management::strategies {
namespace {

constexpr std::string_view COMPACTED_PREFIX = "COMPACTED:";

Compactor& installed() {
  static Compactor compactor;
  return compactor;
}

support::Logger& logger() {
  static support::Logger& module_logger =
      utils::get_agent_logger("orvo_agent_harness.agent.context_management.strategies.compactor");
  return module_logger;
}

std::string content_text(const support::Value& content) {
  return content.is_string() ? content.get<std::string>() : support::py_str(content);
}

bool mentions_any(const std::string& text, const std::set<std::string>& needles) {
  for (const std::string& needle : needles) {
    if (!needle.empty() && text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::int64_t tokens_of(const chat::MessagePtr& message) {
  chat::Messages one{message};
  return utils::estimate_messages_tokens(one);
}

runtime::Task<CompressResult> builtin_compress(chat::Messages messages, CompressOptions options) {
  const std::int64_t keep = options.config.keep_recent_calls;
  std::int64_t tool_results_seen = 0;
  std::vector<std::size_t> targets;
  for (std::size_t i = messages.size(); i-- > 0;) {
    auto* tool = chat::as<chat::ToolMessage>(messages[i]);
    if (tool == nullptr) continue;
    if (++tool_results_seen <= keep) continue;
    const std::string text = content_text(tool->content);
    if (tool->content.is_string() && text.rfind(COMPACTED_PREFIX, 0) == 0) continue;
    if (options.failed_tool_call_ids.count(tool->tool_call_id)) continue;
    if (mentions_any(text, options.focus_files) || mentions_any(text, options.focus_modules)) continue;
    targets.push_back(i);
  }

  chat::Messages result = messages;
  std::int64_t saved = 0;
  for (std::size_t index : targets) {
    auto* tool = chat::as<chat::ToolMessage>(messages[index]);
    const std::string tool_name = tool->name.value_or("tool");
    auto replacement = std::make_shared<chat::ToolMessage>(*tool);
    replacement->content = std::string(COMPACTED_PREFIX) + " " + tool_name + " (" + tool->tool_call_id + ")";
    const std::int64_t before = tokens_of(messages[index]);
    saved += before - tokens_of(replacement);
    result[index] = replacement;
  }
  if (targets.empty() || saved < options.dynamic_min_save) co_return CompressResult{std::move(messages), 0};

  for (std::size_t index : targets) {
    auto* tool = chat::as<chat::ToolMessage>(messages[index]);
    try {
      if (options.on_compress_offload) {
        co_await options.on_compress_offload(tool->tool_call_id, content_text(tool->content));
      }
      if (options.on_compress_eviction && tokens_of(messages[index]) > options.config.tool_result_evict_threshold) {
        co_await options.on_compress_eviction(tool->tool_call_id, tool->name.value_or("tool"));
      }
    } catch (const std::exception& error) {
      logger().warning("[Compress] callback failed for %s: %s", tool->tool_call_id, error.what());
    }
  }
  co_return CompressResult{std::move(result), saved};
}

}  // namespace

runtime::Task<CompressResult> compress_messages_async(chat::Messages messages, CompressOptions options) {
  if (installed()) return installed()(std::move(messages), std::move(options));
  return builtin_compress(std::move(messages), std::move(options));
}

Compactor set_compactor_for_testing(Compactor compactor) { return std::exchange(installed(), std::move(compactor)); }

}  // namespace orvo_agent_harness::agent::context_management::strategies
