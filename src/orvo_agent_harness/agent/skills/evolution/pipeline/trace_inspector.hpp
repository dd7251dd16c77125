// Trace reports for skill evolution: turns the host's event log of one agent
// session into a markdown failure report that a language model reads when it
// is asked to fix a skill.
//
// The report is built from the session summary, the per-tool usage
// statistics and the session's error events; it names one of four failure
// modes, groups near-identical error messages and is cut to a budget of
// estimated tokens (four characters per token). Two further operations give
// the report together with the skill's code, and render a slice of tool calls
// with a coherence verdict.
//
// [INPUT]
// - agent.event_log.protocols::EventLogBackend (POS: the host's event-log back end)
// - agent.event_log.types::EventFilter, LogEvent, SessionSummary, ToolUsageStat (POS: the host's event-log records)
// - agent.event_log.analytics_queries::get_session_summary, get_tool_usage_stats (POS: the host's event-log queries)
// - agent.skills.evolution.core.types::SkillRecord (POS: the host's skill record)
//
// [OUTPUT]
// - TraceInspector: the failure report, the report with code, and slice analysis
// - SliceResult: a rendered slice of tool calls and its coherence verdict
// - ErrorClusters: error events grouped by similar message
//
// [POS]
// The evolution side's reader of execution traces.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvo_agent_harness/agent/event_log/protocols.hpp"
#include "orvo_agent_harness/agent/event_log/types.hpp"
#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {

// The result of TraceInspector::analyze_slice.
struct SliceResult {
  // The rendered lines of the slice joined by "\n".
  std::string formatted_trace;
  // At least one call, and fewer than 0.8 errors per call.
  bool is_coherent = false;

  bool operator==(const SliceResult&) const = default;
};

// Error events grouped by message: each entry is the message of the event
// that opened the group and the group's events in arrival order; groups keep
// the order in which they were opened and their keys are unique.
using ErrorClusters = std::vector<std::pair<std::string, std::vector<event_log::LogEvent>>>;

class TraceInspector {
 public:
  // `backend` may be null (no event log); when set it is kept by reference
  // and must outlive every call. Nothing else happens.
  explicit TraceInspector(event_log::EventLogBackend* backend);

  // The failure report of `session_id` for the skill `skill_id`, cut to about
  // `max_token_budget` tokens. Without a back end: "Trace analysis
  // unavailable (no EventLogBackend)." at once, with no call and no log line.
  // Otherwise awaits get_session_summary (limits 10000), get_tool_usage_stats
  // and get_events (the four error types), in that order; analyses the last
  // 20 error events; logs one info line "TraceInspector executed in <ms>ms
  // for session <id>". Raises whatever the event log raises, unchanged, and
  // support::TypeError when a `tool_breakdown`, a set `token_economics` or
  // an event's `data` that it reads is not a JSON object; then it returns no
  // report and logs nothing.
  runtime::Task<std::string> extract_trajectory(std::string session_id, std::string skill_id,
                                                int max_token_budget = 2000) const;

  // The failure report of the session for `skill` (always requested with a
  // budget of 1500 tokens; `max_token_budget` has no effect), followed by the
  // section "## 技能代码上下文 (Skill Code Context)" with the skill's content
  // whole in a python code fence. Raises what extract_trajectory raises.
  runtime::Task<std::string> extract_trajectory_with_code(std::string session_id, evolution::core::SkillRecord skill,
                                                          int max_token_budget = 2500) const;

  // The tool-call events ("pre_tool_use", "post_tool_use",
  // "post_tool_use_failure") of `session_id` whose "tool_call_id" is listed,
  // rendered as "[Action] ", "[Success] -> " and "[Error] -> " lines, with the
  // coherence verdict. Absent when there is no back end, no id, no event or
  // no selected event. Raises what get_events raises.
  runtime::Task<std::optional<SliceResult>> analyze_slice(std::string session_id,
                                                          std::vector<std::string> tool_call_ids) const;

  // Module-private steps of extract_trajectory, public for the module's tests.

  // The failure mode: "timeout" (4 or more "tool_timeout" events),
  // "permission" (a failure reason of any statistic holds "permission" or
  // "403", in lower case), "tool_error" (a "tool_error" or "tool_failure"
  // event), else "unknown"; the first rule that holds decides. `summary` is
  // not consulted.
  std::string _analyze_failure_mode(const event_log::SessionSummary& summary,
                                    const std::vector<event_log::ToolUsageStat>& tool_stats,
                                    const std::vector<event_log::LogEvent>& error_events) const;

  // Groups the events by message ("error", else "error_code", else ""): an
  // event joins the first group whose key has a similarity ratio above 0.8
  // with its message, else opens a group keyed by its message.
  ErrorClusters _cluster_similar_errors(const std::vector<event_log::LogEvent>& error_events) const;

  // The report text (overview, root cause, tool statistics, error details,
  // global overview, timeline), cut to `max_tokens` × 4 characters plus the
  // notice "\n\n...(truncated to fit token budget)" when its estimate
  // (characters / 4) exceeds `max_tokens`. A negative budget counts as 0.
  std::string _format_for_llm(const event_log::SessionSummary& summary,
                              const std::vector<event_log::ToolUsageStat>& tool_stats,
                              const std::vector<event_log::LogEvent>& error_events, const std::string& failure_mode,
                              const std::string& skill_id, int max_tokens) const;

 private:
  event_log::EventLogBackend* _backend;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
