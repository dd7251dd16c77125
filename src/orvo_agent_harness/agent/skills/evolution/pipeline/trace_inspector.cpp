// Trace reports: the failure report of a session, the report with the
// skill's code, and the rendering of a slice of tool calls.
#include "orvo_agent_harness/agent/skills/evolution/pipeline/trace_inspector.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>

#include "orvo_agent_harness/agent/event_log/analytics_queries.hpp"
#include "runtime/clock.hpp"
#include "support/difflib.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/pyformat.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {
namespace {

using event_log::LogEvent;
using event_log::SessionSummary;
using event_log::ToolUsageStat;

// Returned as the whole report when no backend was given; no query is made.
constexpr std::string_view NO_BACKEND_TEXT = "Trace analysis unavailable (no EventLogBackend).";

// The summary and the timeline are requested with these limits.
constexpr int SUMMARY_EVENTS_LIMIT = 10000;
constexpr int SUMMARY_TIMELINE_LIMIT = 10000;

// Only the last error events enter the analysis.
constexpr std::size_t MAX_ERROR_EVENTS = 20;
// Four or more tool_timeout events among the kept errors make the mode timeout, ahead of every
// other mode.
constexpr std::size_t TIMEOUTS_FOR_TIMEOUT_MODE = 4;
// An error message joins a cluster when support::text_ratio_above finds its similarity with the
// cluster's key above this value.
constexpr double CLUSTER_SIMILARITY = 0.8;

// How much of each section the report shows.
constexpr std::size_t SHOWN_TOOL_STATS = 5;
constexpr std::size_t SHOWN_CLUSTERS = 10;
constexpr std::size_t SHOWN_TIMELINE = 5;
// Measured in code points, not bytes, since cp_len and cp_prefix count them.
constexpr std::size_t MAX_MESSAGE_CHARS = 200;

// Tokens are estimated as code points divided by four; an over-budget report is cut to max_tokens
// times four code points and BUDGET_NOTICE is appended.
constexpr std::size_t CHARS_PER_TOKEN = 4;
constexpr std::string_view BUDGET_NOTICE = "\n\n...(truncated to fit token budget)";

// The report with code always asks for this budget.
constexpr int CODE_CONTEXT_REPORT_BUDGET = 1500;

// A slice's output and error texts are cut to this many characters.
constexpr std::size_t SLICE_TEXT_CHARS = 200;
// A slice is coherent only when its errors per call stay below this: 3 errors in 5 calls (0.6)
// pass, 4 in 5 (0.8) do not.
constexpr double INCOHERENT_ERROR_RATIO = 0.8;

// Looked up once on first use and kept as a reference for later calls.
support::Logger& logger() {
  static support::Logger& instance =
      support::get_logger("orvo_agent_harness.agent.skills.evolution.pipeline.trace_inspector");
  return instance;
}

// The event types whose events count as errors for the failure report.
std::vector<std::string> error_event_types() {
  return {"tool_error", "tool_timeout", "tool_failure", "agent_error"};
}

// A slice reads only these three types: the call, its success and its failure.
std::vector<std::string> tool_call_event_types() { return {"pre_tool_use", "post_tool_use", "post_tool_use_failure"}; }

// `value` when it is a JSON object. Anything else throws support::TypeError
// naming `field` and the type found, so that no report is built from data
// it cannot read.
const support::Value& mapping(const support::Value& value, std::string_view field) {
  if (!value.is_object()) {
    throw support::TypeError(std::string(field) + " must be a mapping, not '" + support::py_type_name(value) + "'");
  }
  return value;
}

// The entry `key` of an event's data, or null when it has none or the data
// is not an object.
const support::Value* data_entry(const LogEvent& event, std::string_view key) {
  if (!event.data.is_object()) return nullptr;
  auto found = event.data.find(std::string(key));
  return found == event.data.end() ? nullptr : &*found;
}

// data_entry for the report, which throws when the event's data is not an
// object.
const support::Value* report_entry(const LogEvent& event, std::string_view key) {
  // Only checks the data; the result is discarded and the lookup is left to data_entry.
  mapping(event.data, "LogEvent.data");
  return data_entry(event, key);
}

// The text form of the entry `key`, or `fallback` when it is missing.
std::string data_text(const LogEvent& event, std::string_view key, std::string_view fallback) {
  const support::Value* value = data_entry(event, key);
  return value == nullptr ? std::string(fallback) : support::py_str(*value);
}

// Whether the event's "tool_name" is the text `skill_id`.
bool names_tool(const LogEvent& event, const std::string& skill_id) {
  // A tool_name that is not text never matches, so a number whose digits equal skill_id is not
  // marked.
  const support::Value* value = report_entry(event, "tool_name");
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == skill_id;
}

// The message an error event is clustered by.
std::string error_message(const LogEvent& event) {
  // error is tried before error_code; an entry that support::is_set rejects is skipped, and an
  // event with neither is clustered under the empty message.
  for (std::string_view key : {"error", "error_code"}) {
    const support::Value* value = report_entry(event, key);
    if (support::is_set(value)) return support::py_str(*value);
  }
  return "";
}

// Zero calls give 0.0 instead of dividing by zero.
double success_rate(const ToolUsageStat& stat) {
  return stat.total_calls > 0 ? static_cast<double>(stat.success_count) / static_cast<double>(stat.total_calls)
                              : 0.0;
}

// A fraction of 0.6667 is written as 66.7%.
std::string percent(double fraction) { return support::py_format("%.1f%%", fraction * 100.0); }

// Joins with one line feed between entries and none at the end; an entry that holds its own line
// feed adds a blank line.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Advice lines of a failure mode; none for "unknown".
std::vector<std::string> advice_for(const std::string& failure_mode) {
  if (failure_mode == "timeout") {
    return {" **可能原因**: 工具执行超时。", " **修复建议**: 增加超时时间，或优化算法复杂度。"};
  }
  if (failure_mode == "permission") {
    return {" **可能原因**: 权限不足或被拒绝访问。", " **修复建议**: 检查文件/目录权限，或检查 API 认证信息。"};
  }
  if (failure_mode == "tool_error") {
    return {" **可能原因**: 工具调用错误。", " **修复建议**: 检查传入参数是否符合工具 schema，或检查逻辑漏洞。"};
  }
  return {};
}

}  // namespace

// The backend may be null; extract_trajectory and analyze_slice check it before any query.
TraceInspector::TraceInspector(event_log::EventLogBackend* backend) : _backend(backend) {}

// Fetches the session summary, the per-tool statistics and the error events in turn, keeps the
// last errors, chooses a failure mode and formats the report; the elapsed wall time is logged only
// on this full path.
runtime::Task<std::string> TraceInspector::extract_trajectory(std::string session_id, std::string skill_id,
                                                              int max_token_budget) const {
  const double start = runtime::wall_time();
  if (_backend == nullptr) co_return std::string(NO_BACKEND_TEXT);

  SessionSummary summary = co_await event_log::get_session_summary(*_backend, session_id, SUMMARY_EVENTS_LIMIT,
                                                                   SUMMARY_TIMELINE_LIMIT);
  std::vector<ToolUsageStat> tool_stats = co_await event_log::get_tool_usage_stats(*_backend, session_id);
  event_log::EventFilter filter;
  filter.event_types = error_event_types();
  std::vector<LogEvent> events = co_await _backend->get_events(session_id, std::move(filter));

  std::vector<LogEvent> kept;
  // The backend's order is kept and only the last MAX_ERROR_EVENTS remain: 25 events give first =
  // 5 and keep events 5 to 24, while 10 events are all kept.
  const std::size_t first = events.size() > MAX_ERROR_EVENTS ? events.size() - MAX_ERROR_EVENTS : 0;
  kept.assign(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(first)),
              std::make_move_iterator(events.end()));

  // Both steps read the same kept errors, so the mode, the clusters and the error count cover at
  // most 20 events.
  const std::string failure_mode = _analyze_failure_mode(summary, tool_stats, kept);
  std::string report = _format_for_llm(summary, tool_stats, kept, failure_mode, skill_id, max_token_budget);

  const double elapsed_ms = (runtime::wall_time() - start) * 1000.0;
  logger().info("TraceInspector executed in %.1fms for session %s", elapsed_ms, session_id);
  co_return report;
}

// Picks one mode in a fixed priority. timeout wins when enough tool_timeout events are present.
// Next comes permission, when any failure reason summed over all tools contains permission or 403
// in any letter case. Then tool_error, when a tool_error or tool_failure event exists. Anything
// else is unknown, so agent_error events alone give unknown.
std::string TraceInspector::_analyze_failure_mode(const SessionSummary& /*summary*/,
                                                  const std::vector<ToolUsageStat>& tool_stats,
                                                  const std::vector<LogEvent>& error_events) const {
  std::map<std::string, std::size_t> type_counts;
  for (const LogEvent& event : error_events) ++type_counts[event.event_type];

  std::map<std::string, long long> reasons;
  for (const ToolUsageStat& stat : tool_stats) {
    for (const auto& [reason, count] : stat.failure_reasons) reasons[reason] += count;
  }

  // Checked first, so four timeouts win even when a permission reason is present.
  if (type_counts["tool_timeout"] >= TIMEOUTS_FOR_TIMEOUT_MODE) return "timeout";
  for (const auto& entry : reasons) {
    const std::string lowered = support::py_lower(entry.first);
    if (lowered.find("permission") != std::string::npos || lowered.find("403") != std::string::npos) {
      return "permission";
    }
  }
  if (type_counts["tool_error"] > 0 || type_counts["tool_failure"] > 0) return "tool_error";
  return "unknown";
}

// Greedy first fit: each message joins the first cluster, in creation order, whose key is similar
// enough, or else starts a new cluster keyed by itself. The key stays the first member's message,
// so later messages are compared only with it and not with other members.
ErrorClusters TraceInspector::_cluster_similar_errors(const std::vector<LogEvent>& error_events) const {
  ErrorClusters clusters;
  for (const LogEvent& event : error_events) {
    std::string message = error_message(event);
    bool joined = false;
    for (auto& [key, members] : clusters) {
      // Bounded: the cheap upper bounds and a block search that stops once
      // the threshold is out of reach give the same answer as the full ratio.
      if (support::text_ratio_above(key, message, CLUSTER_SIMILARITY)) {
        members.push_back(event);
        joined = true;
        break;
      }
    }
    if (!joined) clusters.emplace_back(std::move(message), std::vector<LogEvent>{event});
  }
  return clusters;
}

// Builds the sections in order: overview, failure mode with its advice, up to five tool stats, up
// to ten error clusters, the global counts and the last five timeline events. The token budget is
// applied to the joined text at the end.
std::string TraceInspector::_format_for_llm(const SessionSummary& summary, const std::vector<ToolUsageStat>& tool_stats,
                                            const std::vector<LogEvent>& error_events,
                                            const std::string& failure_mode, const std::string& skill_id,
                                            int max_tokens) const {
  std::vector<std::string> lines;

  lines.push_back("## 会话概览 (Session Overview)");
  lines.push_back("- 会话 ID: " + summary.session_id);
  lines.push_back("- 目标分析技能 (Target Skill): **" + skill_id + "**");
  lines.push_back(support::py_format("- 执行时长: %.1fs", summary.duration_ms / 1000.0));
  // Counts the entries of tool_breakdown; a breakdown that is not an object throws TypeError
  // instead of giving a count.
  lines.push_back("- 工具调用: " + std::to_string(mapping(summary.tool_breakdown, "SessionSummary.tool_breakdown").size()) +
                  " 个");
  // The token line appears only when token_economics is set, and shows 0 when total_tokens is
  // missing.
  if (support::is_set(summary.token_economics)) {
    const support::Value& tokens = mapping(summary.token_economics, "SessionSummary.token_economics");
    const auto found = tokens.find("total_tokens");
    const std::string total = found == tokens.end() ? "0" : support::py_str(*found);
    lines.push_back("- Token 消耗: " + total);
  }
  lines.emplace_back();

  lines.push_back("## 根因分析 (Per-task Analysis)");
  lines.push_back("**失败模式**: `" + failure_mode + "`");
  for (std::string& advice : advice_for(failure_mode)) lines.push_back(std::move(advice));
  lines.emplace_back();

  if (!tool_stats.empty()) {
    lines.push_back("## 工具统计 (Tool Stats)");
    for (std::size_t i = 0; i < tool_stats.size() && i < SHOWN_TOOL_STATS; ++i) {
      const ToolUsageStat& stat = tool_stats[i];
      // Tool stats are shown in the order received, and only the first five are listed.
      const std::string mark = stat.tool_name == skill_id ? " (Target)" : "";
      lines.push_back("- **" + stat.tool_name + "**" + mark + ": " + std::to_string(stat.total_calls) +
                      " 次调用, 成功率 " + percent(success_rate(stat)) + ", 失败 " +
                      std::to_string(stat.failure_count) + " 次");
    }
    lines.emplace_back();
  }

  if (!error_events.empty()) {
    lines.push_back("## 关键错误详情 (Error Details)");
    const ErrorClusters clusters = _cluster_similar_errors(error_events);
    for (std::size_t i = 0; i < clusters.size() && i < SHOWN_CLUSTERS; ++i) {
      const auto& [key, members] = clusters[i];
      // Whether any member of the cluster has a tool_name equal to skill_id; report_entry throws
      // if a member's data is not an object.
      const bool target = std::any_of(members.begin(), members.end(),
                                      [&skill_id](const LogEvent& event) { return names_tool(event, skill_id); });
      // A 250-code-point message is shown as its first 200 code points followed by ...(truncated).
      const std::string shown =
          support::cp_len(key) > MAX_MESSAGE_CHARS ? support::cp_prefix(key, MAX_MESSAGE_CHARS) + "...(truncated)" : key;
      // Numbered from 1, labelled with the first member's event type and the member count.
      lines.push_back(std::to_string(i + 1) + ". [" + members.front().event_type + "]" + (target ? " " : "") +
                      " (出现 " + std::to_string(members.size()) + " 次) " + shown);
    }
    lines.emplace_back();
  }

  lines.push_back("## 全局概览 (Benchmark-level Overview)");
  lines.push_back("- 总事件数: " + std::to_string(summary.events_timeline.size()));
  // Counts only the kept errors, at most 20, not every error of the session.
  lines.push_back("- 错误总数: " + std::to_string(error_events.size()));
  if (!tool_stats.empty()) {
    double total = 0.0;
    // The mean of per-tool rates, not weighted by calls: 1 of 1 and 0 of 9 give 50.0%, not 10.0%.
    for (const ToolUsageStat& stat : tool_stats) total += success_rate(stat);
    lines.push_back("- 平均成功率: " + percent(total / static_cast<double>(tool_stats.size())));
  }

  const auto& timeline = summary.events_timeline;
  if (!timeline.empty()) {
    // The leading line feed leaves a blank line before the heading, since the overview section
    // ends without one.
    lines.push_back("\n## 执行时间线 (Timeline)");
    const std::size_t first = timeline.size() > SHOWN_TIMELINE ? timeline.size() - SHOWN_TIMELINE : 0;
    for (std::size_t i = first; i < timeline.size(); ++i) {
      const LogEvent& event = timeline[i];
      const std::string mark = names_tool(event, skill_id) ? " " : "";  // throws on data that is not an object
      lines.push_back("- " + event.event_type + ": " + data_text(event, "tool_name", "") + mark);
    }
  }

  std::string text = join_lines(lines);
  // A negative budget counts as zero. With a budget of 100, a 405-code-point text gives 101
  // estimated tokens and is cut to 400 code points plus the notice; a 403-code-point text gives
  // 100 and is kept whole.
  const std::size_t budget_chars = static_cast<std::size_t>(std::max(max_tokens, 0)) * CHARS_PER_TOKEN;
  if (support::cp_len(text) / CHARS_PER_TOKEN > static_cast<std::size_t>(std::max(max_tokens, 0))) {
    text = support::cp_prefix(text, budget_chars) + std::string(BUDGET_NOTICE);
  }
  return text;
}

// The max_token_budget argument is not read: the report is always built with
// CODE_CONTEXT_REPORT_BUDGET, and the skill's content is appended after the cut, so the content is
// never truncated.
runtime::Task<std::string> TraceInspector::extract_trajectory_with_code(std::string session_id,
                                                                        evolution::core::SkillRecord skill,
                                                                        int /*max_token_budget*/) const {
  std::string report = co_await extract_trajectory(session_id, skill.skill_id, CODE_CONTEXT_REPORT_BUDGET);
  co_return report + "\n\n## 技能代码上下文 (Skill Code Context)\n```python\n" + skill.content + "\n```\n";
}

// Returns absent with no backend, no ids, no tool-call events, or no event whose text tool_call_id
// is among the ids. Otherwise it renders the matching events in backend order, not in the order of
// the ids.
runtime::Task<std::optional<SliceResult>> TraceInspector::analyze_slice(std::string session_id,
                                                                        std::vector<std::string> tool_call_ids) const {
  if (_backend == nullptr || tool_call_ids.empty()) co_return std::nullopt;

  event_log::EventFilter filter;
  filter.event_types = tool_call_event_types();
  const std::vector<LogEvent> events = co_await _backend->get_events(session_id, std::move(filter));
  if (events.empty()) co_return std::nullopt;

  std::vector<const LogEvent*> selected;
  for (const LogEvent& event : events) {
    const support::Value* id = data_entry(event, "tool_call_id");
    // Events without a text tool_call_id are skipped instead of failing the slice.
    if (id == nullptr || !id->is_string()) continue;
    const std::string& text = id->get_ref<const std::string&>();
    if (std::find(tool_call_ids.begin(), tool_call_ids.end(), text) != tool_call_ids.end()) {
      selected.push_back(&event);
    }
  }
  if (selected.empty()) co_return std::nullopt;

  std::vector<std::string> lines;
  int calls = 0;
  int errors = 0;
  for (const LogEvent* event : selected) {
    if (event->event_type == "pre_tool_use") {
      const support::Value* input = data_entry(*event, "tool_input");
      // A missing input is written as {}.
      const std::string input_text = input == nullptr ? "{}" : support::py_str(*input);
      lines.push_back("\n[Action] " + data_text(*event, "tool_name", "unknown") + "(" + input_text + ")");
      ++calls;
    } else if (event->event_type == "post_tool_use") {
      // The ... is added even when the output is shorter than 200 code points.
      lines.push_back("[Success] -> " + support::cp_prefix(data_text(*event, "tool_output", ""), SLICE_TEXT_CHARS) +
                      "...");
    } else if (event->event_type == "post_tool_use_failure") {
      lines.push_back("[Error] -> " + support::cp_prefix(data_text(*event, "error", ""), SLICE_TEXT_CHARS) + "...");
      ++errors;
    }
  }

  SliceResult result;
  result.formatted_trace = join_lines(lines);
  // calls is checked first, so a slice with results or failures but no pre_tool_use is incoherent
  // and no division by zero happens.
  result.is_coherent =
      calls >= 1 && static_cast<double>(errors) / static_cast<double>(calls) < INCOHERENT_ERROR_RATIO;
  co_return result;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
