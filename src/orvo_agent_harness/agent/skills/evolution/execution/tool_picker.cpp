// The evolution agent's tool set and its validated settings.
#include "orvo_agent_harness/agent/skills/evolution/execution/tool_picker.hpp"

#include <limits>

#include "orvo_agent_harness/agent/meta_tools/file_ops.hpp"
#include "orvo_agent_harness/agent/meta_tools/file_search.hpp"
#include "orvo_agent_harness/agent/skills/evolution/execution/tool_wrapper.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::skills::evolution::execution {
namespace {

// Every log line from validation and from create_evolution_tools goes to this logger, and the
// tests match captured lines against this exact name.
constexpr std::string_view kLoggerName = "orvo_agent_harness.agent.skills.evolution.execution.tool_picker";

// Bounds used by validate. Rounds below kMinRounds are raised to it, and rounds above kWarnRounds
// log a warning. Rounds above kInfoRounds and at most kWarnRounds log info, so 6 and 10 give the
// info line and 11 gives the warning.
constexpr int kMinRounds = 1;
constexpr int kInfoRounds = 5;
constexpr int kWarnRounds = 10;
// A threshold below this is raised to it, while a threshold of exactly 1000 is kept. For example,
// 999 becomes 1000 and 1000 stays 1000.
constexpr int kMinSummarizationThreshold = 1000;

support::Logger& logger() { return support::get_logger(kLoggerName); }

// The sum of the limits, in a type wide enough that no mapping can overflow
// it, so that the comparison with the rounds is exact.
__int128 limits_total(const ToolCallLimits& limits) {
  // Each value may be anywhere in the long long range. LLONG_MAX, 1 and LLONG_MIN sum to 0 here,
  // even though the running total passes LLONG_MAX on the way.
  __int128 total = 0;
  for (const auto& entry : limits) total += entry.second;
  return total;
}

// The total as a long long for the log line, held at that type's bounds.
long long printable(__int128 total) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  // The total is clamped rather than cast, so a total such as LLONG_MIN plus -1 prints as
  // LLONG_MIN instead of wrapping.
  return total > kMax ? kMax : total < kMin ? kMin : static_cast<long long>(total);
}

}  // namespace

ToolCallLimits default_tool_call_limits() {
  // A new vector is built on each call, so every record that takes the default owns a separate
  // copy. The values sum to 30, so more than 30 rounds trigger the total warning.
  return {{"web_search", 3}, {"file_read", 15}, {"glob", 5}, {"grep", 5}, {"web_fetch", 2}};
}

EvolutionToolConfig::EvolutionToolConfig(int max_tool_rounds_in, std::optional<ToolCallLimits> tool_call_limits_in,
                                         bool enable_smart_error_handling_in, bool enable_grep_in,
                                         bool enable_web_fetch_in, int result_summarization_threshold_in,
                                         bool enable_result_summarization_in)
    : max_tool_rounds(max_tool_rounds_in),
      tool_call_limits(std::move(tool_call_limits_in)),
      enable_smart_error_handling(enable_smart_error_handling_in),
      enable_grep(enable_grep_in),
      enable_web_fetch(enable_web_fetch_in),
      result_summarization_threshold(result_summarization_threshold_in),
      enable_result_summarization(enable_result_summarization_in) {
  // Validation runs only here. Assigning fields after construction, or copying the record, does
  // not run it again.
  validate();
}

// This delegates to the positional constructor, so both constructors get the same validation.
EvolutionToolConfig::EvolutionToolConfig(Fields f)
    : EvolutionToolConfig(f.max_tool_rounds, std::move(f.tool_call_limits), f.enable_smart_error_handling,
                          f.enable_grep, f.enable_web_fetch, f.result_summarization_threshold,
                          f.enable_result_summarization) {}

void EvolutionToolConfig::validate() {
  // Only a missing mapping is replaced. An empty mapping given by the caller stays empty and skips
  // the total check below.
  if (!tool_call_limits) tool_call_limits = default_tool_call_limits();

  // The chain logs at most one rounds message: a clamp, a warning or an info line.
  if (max_tool_rounds < kMinRounds) {
    logger().warning("max_tool_rounds < 1, setting to 1");
    max_tool_rounds = kMinRounds;
  } else if (max_tool_rounds > kWarnRounds) {
    logger().warning("max_tool_rounds > 10, this may be excessive");
  } else if (max_tool_rounds > kInfoRounds) {
    logger().info("max_tool_rounds > 5, ensure you understand the cost implications");
  }

  if (result_summarization_threshold < kMinSummarizationThreshold) {
    logger().warning("result_summarization_threshold=%d < 1000 chars is too small, setting to 1000",
                     result_summarization_threshold);
    result_summarization_threshold = kMinSummarizationThreshold;
  }

  // This check runs after the clamp, so -4 rounds with limits totalling 0 are compared with 1 and
  // still warn.
  if (!tool_call_limits->empty()) {
    const __int128 total = limits_total(*tool_call_limits);
    if (total < max_tool_rounds) {
      logger().warning("tool_call_limits total (%d) < max_tool_rounds (%d), agent may hit limits before reaching max rounds",
                       printable(total), max_tool_rounds);
    }
  }
}

std::vector<std::shared_ptr<chat::BaseTool>> create_evolution_tools(
    toolkits::code_execution::executors::CodeExecutorPtr executor,
    std::optional<toolkits::SearchServiceConfig> search_service_cfg, std::optional<EvolutionToolConfig> config) {
  // A default record is built here, which runs validation. The defaults log nothing.
  if (!config) config.emplace();
  // The flag is read once and passed to every file-tool wrapper.
  const bool smart = config->enable_smart_error_handling;

  // Each call creates new tool objects, so two tool lists never share a tool.
  std::shared_ptr<chat::BaseTool> file_read = meta_tools::create_file_read_tool(std::nullopt);
  std::shared_ptr<chat::BaseTool> glob = meta_tools::create_glob_tool();
  std::vector<std::shared_ptr<chat::BaseTool>> tools;
  // Only the file tools are wrapped, each with the caller's executor and the smart-error flag. The
  // file tools always come first in the list.
  tools.push_back(std::make_shared<ToolWrapper>(file_read, executor, smart));
  tools.push_back(std::make_shared<ToolWrapper>(glob, executor, smart));

  // The search config is moved into the factory. The web tools are added unwrapped, and web_search
  // comes before grep.
  if (search_service_cfg) tools.push_back(toolkits::create_web_search_tool(std::move(*search_service_cfg)));
  if (config->enable_grep) tools.push_back(std::make_shared<ToolWrapper>(meta_tools::create_grep_tool(), executor, smart));
  if (config->enable_web_fetch) tools.push_back(toolkits::create_web_fetch_tool());

  // The count is the list size, from 2 (file tools only) up to 5 (all tools).
  logger().info("Created Evolution tool set: %d tools (smart_error=%s)", tools.size(), smart);
  return tools;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::execution
