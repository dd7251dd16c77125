// The evolution agent's tool set: read-only tools (file read, glob, grep,
// web search, web fetch) and the record of the settings that the host's
// evolution agent loop enforces (rounds, per-tool call limits, result
// summarization).
//
// [INPUT]
// - agent.meta_tools.file_ops / file_search, toolkits (POS: the host's tool
//   factories)
// - agent.skills.evolution.execution.tool_wrapper (POS: runs a file tool with
//   a given executor, so it works where no executor is current)
//
// [OUTPUT]
// - EvolutionToolConfig: the settings, validated at construction
// - create_evolution_tools: builds the tool list
//
// [POS]
// The evolution side's tool kit for its agent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/tool.hpp"
#include "orvo_agent_harness/toolkits.hpp"
#include "orvo_agent_harness/toolkits/code_execution/executors/base.hpp"

namespace orvo_agent_harness::agent::skills::evolution::execution {

// Tool name to the maximum number of its calls, in insertion order.
using ToolCallLimits = std::vector<std::pair<std::string, long long>>;

// The default limits: web_search 3, file_read 15, glob 5, grep 5, web_fetch 2
// (total 30).
ToolCallLimits default_tool_call_limits();

// The settings of the evolution agent's tools. Validated once, by the
// constructors (later changes are not validated again); validation never
// rejects a record:
// 1. tool_call_limits none becomes a copy of the default limits (a given
//    mapping, also an empty one, stays as it is);
// 2. max_tool_rounds < 1: warning "max_tool_rounds < 1, setting to 1" and 1;
//    else > 10: warning "max_tool_rounds > 10, this may be excessive";
//    else > 5: info "max_tool_rounds > 5, ensure you understand the cost
//    implications";
// 3. result_summarization_threshold < 1000: warning
//    "result_summarization_threshold=%d < 1000 chars is too small, setting to
//    1000" (the given value) and 1000;
// 4. a non-empty mapping whose total (summed in a wider type, so it cannot
//    overflow; logged held at the bounds of long long) < max_tool_rounds:
//    warning
//    "tool_call_limits total (%d) < max_tool_rounds (%d), agent may hit
//    limits before reaching max rounds".
// Logged to "orvo_agent_harness.agent.skills.evolution.execution.tool_picker".
struct EvolutionToolConfig {
  // The fields by name, for construction with designated initialisers:
  // EvolutionToolConfig({.max_tool_rounds = 6, .enable_grep = true}).
  struct Fields {
    int max_tool_rounds = 3;
    std::optional<ToolCallLimits> tool_call_limits = std::nullopt;
    bool enable_smart_error_handling = true;
    bool enable_grep = false;
    bool enable_web_fetch = false;
    int result_summarization_threshold = 200000;
    bool enable_result_summarization = true;
  };

  // The fields by position, in the order below; then validation.
  explicit EvolutionToolConfig(int max_tool_rounds = 3, std::optional<ToolCallLimits> tool_call_limits = std::nullopt,
                               bool enable_smart_error_handling = true, bool enable_grep = false,
                               bool enable_web_fetch = false, int result_summarization_threshold = 200000,
                               bool enable_result_summarization = true);
  // The fields by name; then validation.
  explicit EvolutionToolConfig(Fields fields);

  // Rounds of the agent loop (at least 1 after validation; no upper clamp).
  int max_tool_rounds;
  // Per-tool call limits (never none after validation).
  std::optional<ToolCallLimits> tool_call_limits;
  // Passed to every wrapped tool as its smart-error flag.
  bool enable_smart_error_handling;
  // Adds the grep tool.
  bool enable_grep;
  // Adds the web-fetch tool.
  bool enable_web_fetch;
  // Tool results longer than this many characters are summarized by the
  // consumer (at least 1000 after validation).
  int result_summarization_threshold;
  // Switches the consumer's summarization of large results.
  bool enable_result_summarization;

 private:
  void validate();
};

// The tool list, in the order file_read, glob, web_search (when
// `search_service_cfg` is given), grep (when enabled), web_fetch (when
// enabled). The file tools are ToolWrapper objects around the factories'
// tools, with `executor` and the record's enable_smart_error_handling; the
// web tools are the factories' tools as they are. `config` none means a
// default record. Logs info "Created Evolution tool set: %d tools
// (smart_error=%s)". Errors of a factory or the wrapper propagate (no list,
// no log line).
std::vector<std::shared_ptr<chat::BaseTool>> create_evolution_tools(
    toolkits::code_execution::executors::CodeExecutorPtr executor,
    std::optional<toolkits::SearchServiceConfig> search_service_cfg = std::nullopt,
    std::optional<EvolutionToolConfig> config = std::nullopt);

}  // namespace orvo_agent_harness::agent::skills::evolution::execution
