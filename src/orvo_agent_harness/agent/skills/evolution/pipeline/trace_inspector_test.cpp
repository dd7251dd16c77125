/*
 * Checks TraceInspector against a scripted event log. Each test scripts a session's summary, tool
 * statistics and events, runs one coroutine to completion on its own event loop, and compares the
 * exact report, slice or exception message with the expected one. The report tests pin down the
 * back-end calls and their order, the single log line, the cut to the last twenty error events,
 * the failure-mode rules, error clustering, the section limits and the token budget. The slice
 * tests cover which events are picked, how action and result lines are rendered and cut, and the
 * coherence verdict. The module-private steps are called directly on an inspector built without a
 * back end.
 */
#include "orvo_agent_harness/agent/skills/evolution/pipeline/trace_inspector.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvo_agent_harness/agent/event_log/testing/scripted_event_log.hpp"
#include "runtime/clock.hpp"
#include "runtime/event_loop.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {
namespace {

using event_log::EventFilter;
using event_log::LogEvent;
using event_log::SessionSummary;
using event_log::ToolUsageStat;
using event_log::testing::ScriptedEventLog;
using Call = ScriptedEventLog::Call;

// Logger name whose captured messages the tests compare; the elapsed-time line must appear under
// this name and nowhere else.
constexpr std::string_view LOGGER = "orvo_agent_harness.agent.skills.evolution.pipeline.trace_inspector";
// Exact text returned when the inspector has no back end; the with-code variant appends the code
// section to it.
constexpr std::string_view NO_BACKEND = "Trace analysis unavailable (no EventLogBackend).";
// Filter that extract_trajectory must pass to get_events; EventFilter is compared with ==, so this
// order is part of the expectation.
const std::vector<std::string> ERROR_TYPES = {"tool_error", "tool_timeout", "tool_failure", "agent_error"};
// Filter that analyze_slice must pass to get_events, again compared in this order.
const std::vector<std::string> CALL_TYPES = {"pre_tool_use", "post_tool_use", "post_tool_use_failure"};

// A fresh loop per call on the paused clock means time moves only by the scripted back-end delays,
// so the logged elapsed time is exact.
template <class T>
T run(runtime::Task<T> task) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(std::move(task));
}

// Defaults to an empty object because event data that is not an object makes the report raise
// TypeError.
LogEvent event(std::string type, support::Value data = support::Value::object()) {
  return LogEvent{std::move(type), std::move(data)};
}

// Puts the message under "error", the first field clustering reads, next to the tool name.
LogEvent error_event(std::string type, std::string tool, std::string message) {
  return event(std::move(type), {{"tool_name", std::move(tool)}, {"error", std::move(message)}});
}

// Argument order follows ToolUsageStat: name, calls, successes, failures, then the failure reasons
// scanned for "permission" and "403".
ToolUsageStat stat(std::string name, long long calls, long long successes, long long failures,
                   std::map<std::string, long long> reasons = {}) {
  return ToolUsageStat{std::move(name), calls, successes, failures, std::move(reasons)};
}

// Joins with "\n" and no trailing newline, the same shape as the report text, so whole reports can
// be compared with ==.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The exact suffix extract_trajectory_with_code appends; the content goes in verbatim, so empty
// content still yields an empty line inside the fence.
std::string code_block(const std::string& content) {
  return "\n\n## 技能代码上下文 (Skill Code Context)\n```python\n" + content + "\n```\n";
}

// The session of the worked example: skill fetch_url, session s-7.
ScriptedEventLog& worked_example(ScriptedEventLog& log) {
  // Every value here shows up in WORKED_EXAMPLE_REPORT: 4831 ms becomes "4.8s" and total_tokens
  // becomes the Token line.
  SessionSummary summary;
  summary.session_id = "s-7";
  summary.duration_ms = 4831;
  // Two keys give "工具调用: 2 个": the line counts tools in the breakdown, not the 7 calls.
  summary.tool_breakdown = {{"fetch_url", 5}, {"shell", 2}};
  summary.token_economics = {{"total_tokens", 9120}};
  // Ten filler events bring the timeline to 15 events, which the global overview reports, while
  // the timeline section shows only the last five.
  for (int i = 0; i < 10; ++i) summary.events_timeline.push_back(event("pre_tool_use", {{"tool_name", "shell"}}));
  summary.events_timeline.push_back(event("pre_tool_use", {{"tool_name", "shell"}}));
  summary.events_timeline.push_back(event("tool_error", {{"tool_name", "shell"}}));
  summary.events_timeline.push_back(event("pre_tool_use", {{"tool_name", "fetch_url"}}));
  summary.events_timeline.push_back(event("tool_timeout", {{"tool_name", "fetch_url"}}));
  summary.events_timeline.push_back(event("agent_error"));
  log.set_summary("s-7", summary);
  // Success rates 1/5 = 20.0% and 1/2 = 50.0%; their average, 35.0%, is the global overview's
  // rate.
  log.set_tool_stats("s-7", {stat("fetch_url", 5, 1, 4, {{"timeout", 4}}), stat("shell", 2, 1, 1, {{"exit code 1", 1}})});
  // Not one of the error types, so it is not among the six errors the report counts.
  log.add_event("s-7", event("pre_tool_use", {{"tool_name", "fetch_url"}}));
  // This and the next three events make four tool_timeout events, exactly the threshold that makes
  // the mode "timeout".
  log.add_event("s-7", error_event("tool_timeout", "fetch_url", "Request timed out after 30s"));
  // "30s" and "31s" differ in one character, so this joins the first cluster; with the later "30s"
  // that cluster counts 3.
  log.add_event("s-7", error_event("tool_timeout", "fetch_url", "Request timed out after 31s"));
  log.add_event("s-7", error_event("tool_error", "shell", "File not found: report.csv"));
  log.add_event("s-7", error_event("tool_timeout", "fetch_url", "Request timed out after 30s"));
  // With no "error" field, "TIMEOUT" from error_code becomes the message, too unlike the request
  // messages to join them.
  log.add_event("s-7", event("tool_timeout", {{"tool_name", "fetch_url"}, {"error_code", "TIMEOUT"}}));
  // No message at all, so its detail line ends with an empty message after the count.
  log.add_event("s-7", event("agent_error"));
  return log;
}

// The whole expected report: sections in a fixed order separated by blank lines, and no trailing
// newline.
const std::string WORKED_EXAMPLE_REPORT = join({
    "## 会话概览 (Session Overview)",
    "- 会话 ID: s-7",
    "- 目标分析技能 (Target Skill): **fetch_url**",
    "- 执行时长: 4.8s",
    "- 工具调用: 2 个",
    "- Token 消耗: 9120",
    "",
    "## 根因分析 (Per-task Analysis)",
    "**失败模式**: `timeout`",
    " **可能原因**: 工具执行超时。",
    " **修复建议**: 增加超时时间，或优化算法复杂度。",
    "",
    "## 工具统计 (Tool Stats)",
    "- **fetch_url** (Target): 5 次调用, 成功率 20.0%, 失败 4 次",
    "- **shell**: 2 次调用, 成功率 50.0%, 失败 1 次",
    "",
    "## 关键错误详情 (Error Details)",
    "1. [tool_timeout]  (出现 3 次) Request timed out after 30s",
    "2. [tool_error] (出现 1 次) File not found: report.csv",
    "3. [tool_timeout]  (出现 1 次) TIMEOUT",
    "4. [agent_error] (出现 1 次) ",
    "",
    "## 全局概览 (Benchmark-level Overview)",
    "- 总事件数: 15",
    "- 错误总数: 6",
    "- 平均成功率: 35.0%",
    "",
    "## 执行时间线 (Timeline)",
    "- pre_tool_use: shell",
    "- tool_error: shell",
    "- pre_tool_use: fetch_url ",
    "- tool_timeout: fetch_url ",
    "- agent_error: ",
});

// Setting the wall time right before the await makes elapsed time depend only on the three
// scripted delays.
runtime::Task<std::string> report_at(const TraceInspector* inspector, double start, std::string session,
                                     std::string skill, int budget) {
  runtime::set_wall_time(start);
  co_return co_await inspector->extract_trajectory(std::move(session), std::move(skill), budget);
}

TEST(TraceInspectorReport, WorkedExampleRendersEverySectionAndLogsElapsedTime) {
  ScriptedEventLog log;
  // 3 × 4.148 ms = 12.444 ms, which the log line rounds to one decimal, "12.4ms".
  worked_example(log).set_delay(0.004148);  // three calls: 12.444 ms
  TraceInspector inspector(&log);
  support::LogCapture capture;

  EXPECT_EQ(run(report_at(&inspector, 1000.0, "s-7", "fetch_url", 2000)), WORKED_EXAMPLE_REPORT);

  EXPECT_EQ(capture.messages(LOGGER), std::vector<std::string>{"TraceInspector executed in 12.4ms for session s-7"});
  // The summary query carries both limits of 10000; the other two calls carry zeros, and the error
  // query carries the four error types.
  const std::vector<Call> expected = {
      Call{"session_summary", "s-7", EventFilter{}, 10000, 10000},
      Call{"tool_usage_stats", "s-7", EventFilter{}, 0, 0},
      Call{"get_events", "s-7", EventFilter{ERROR_TYPES}, 0, 0},
  };
  EXPECT_EQ(log.calls, expected);
}

// Each of the three operations returns at once without a back end and writes no log line.
TEST(TraceInspectorReport, WithoutBackendGivesFixedTextAndLogsNothing) {
  TraceInspector inspector(nullptr);
  support::LogCapture capture;
  EXPECT_EQ(run(inspector.extract_trajectory("s-1", "skill")), NO_BACKEND);
  EXPECT_EQ(run(inspector.analyze_slice("s-1", {"c1"})), std::nullopt);
  core::SkillRecord skill;
  skill.skill_id = "skill";
  skill.content = "print('hi')";
  EXPECT_EQ(run(inspector.extract_trajectory_with_code("s-1", skill)), std::string(NO_BACKEND) + code_block("print('hi')"));
  EXPECT_TRUE(capture.messages(LOGGER).empty());
}

// The error of the report of session s-1, "no error" when there is a
// report; checks that no report line was logged.
template <class Error>
std::string report_error(const TraceInspector& inspector) {
  // Captured before the run so that a log line written before a failure would still be caught by
  // the check below.
  support::LogCapture capture;
  std::string what = "no error";
  // Only Error is caught; any other exception escapes and fails the test.
  try {
    run(inspector.extract_trajectory("s-1", "skill"));
  } catch (const Error& error) {
    what = error.what();
  }
  EXPECT_TRUE(capture.messages(LOGGER).empty());
  return what;
}

// Each back-end call fails in turn; the caller gets the same exception type and message, and
// nothing is logged.
TEST(TraceInspectorReport, EventLogErrorReachesCallerWithoutLogLine) {
  for (std::string operation : {"session_summary", "tool_usage_stats", "get_events"}) {
    SCOPED_TRACE(operation);
    ScriptedEventLog log;
    log.fail(operation, std::make_exception_ptr(std::runtime_error("log offline")));
    EXPECT_EQ(report_error<std::runtime_error>(TraceInspector(&log)), "log offline");
  }
}

// Each case breaks one field; the message names the field and a Python-style type name of the bad
// value.
TEST(TraceInspectorReport, FieldThatIsNotAnObjectFailsWithoutAReport) {
  struct Case {
    const char* name;
    std::function<void(SessionSummary&, ScriptedEventLog&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"error event data is a list",
       [](SessionSummary&, ScriptedEventLog& log) { log.add_event("s-1", event("tool_error", {1, 2})); },
       "LogEvent.data must be a mapping, not 'list'"},
      {"error event data is null",
       [](SessionSummary&, ScriptedEventLog& log) { log.add_event("s-1", event("tool_error", nullptr)); },
       "LogEvent.data must be a mapping, not 'NoneType'"},
      {"error event data is a text",
       [](SessionSummary&, ScriptedEventLog& log) { log.add_event("s-1", event("tool_error", "error")); },
       "LogEvent.data must be a mapping, not 'str'"},
      {"timeline event data is a list",
       [](SessionSummary& summary, ScriptedEventLog&) { summary.events_timeline.push_back(event("x", {1, 2})); },
       "LogEvent.data must be a mapping, not 'list'"},
      {"tool_breakdown is a text", [](SessionSummary& summary, ScriptedEventLog&) { summary.tool_breakdown = "abc"; },
       "SessionSummary.tool_breakdown must be a mapping, not 'str'"},
      {"token_economics is a list",
       [](SessionSummary& summary, ScriptedEventLog&) { summary.token_economics = support::Value::array({1}); },
       "SessionSummary.token_economics must be a mapping, not 'list'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEventLog log;
    SessionSummary summary;
    summary.session_id = "s-1";
    c.spoil(summary, log);
    log.set_summary("s-1", summary);
    EXPECT_EQ(report_error<support::TypeError>(TraceInspector(&log)), c.error);
  }
}

// Twenty-five error events; only the last twenty, all "late failure", are analysed, so the five
// early timeouts, which would have met the four-timeout rule, leave the mode at tool_error and the
// total at 20.
TEST(TraceInspectorReport, KeepsOnlyTheLastTwentyErrorEvents) {
  ScriptedEventLog log;
  for (int i = 0; i < 5; ++i) log.add_event("s-1", error_event("tool_timeout", "net", "early timeout"));
  for (int i = 0; i < 20; ++i) log.add_event("s-1", error_event("tool_error", "shell", "late failure"));
  TraceInspector inspector(&log);
  // With no statistics and an empty timeline, the statistics and timeline sections are left out,
  // and an unset token_economics gives no Token line.
  EXPECT_EQ(run(inspector.extract_trajectory("s-1", "skill")), join({
                                                                    "## 会话概览 (Session Overview)",
                                                                    "- 会话 ID: s-1",
                                                                    "- 目标分析技能 (Target Skill): **skill**",
                                                                    "- 执行时长: 0.0s",
                                                                    "- 工具调用: 0 个",
                                                                    "",
                                                                    "## 根因分析 (Per-task Analysis)",
                                                                    "**失败模式**: `tool_error`",
                                                                    " **可能原因**: 工具调用错误。",
                                                                    " **修复建议**: 检查传入参数是否符合工具 schema，或检查逻辑漏洞。",
                                                                    "",
                                                                    "## 关键错误详情 (Error Details)",
                                                                    "1. [tool_error] (出现 20 次) late failure",
                                                                    "",
                                                                    "## 全局概览 (Benchmark-level Overview)",
                                                                    "- 总事件数: 0",
                                                                    "- 错误总数: 20",
                                                                }));
}

// Each case isolates one rule or a clash of two; a case's mode is what the first holding rule
// yields.
TEST(TraceInspectorFailureMode, FirstRuleThatHoldsDecides) {
  const auto timeouts = [](int n) {
    std::vector<LogEvent> events;
    for (int i = 0; i < n; ++i) events.push_back(event("tool_timeout"));
    return events;
  };
  // Five statistics without reasons come first, so "403" sits in the sixth: the permission scan
  // covers every statistic, not just the five the report shows.
  std::vector<ToolUsageStat> six_then_forbidden(5, stat("t", 1, 1, 0));
  six_then_forbidden.push_back(stat("late", 1, 0, 1, {{"Error 403: Forbidden", 1}}));
  struct Case {
    const char* name;
    std::vector<ToolUsageStat> stats;
    std::vector<LogEvent> events;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"three timeouts are not enough", {}, timeouts(3), "unknown"},
      {"four timeouts win over permission", {stat("t", 1, 0, 1, {{"Permission denied", 1}})}, timeouts(4), "timeout"},
      {"403 in the sixth statistic", six_then_forbidden, timeouts(3), "permission"},
      {"permission in any case", {stat("t", 1, 0, 1, {{"PERMISSION denied", 1}})}, {event("tool_error")}, "permission"},
      {"tool_failure event", {stat("t", 1, 0, 1, {{"exit 1", 1}})}, {event("tool_failure")}, "tool_error"},
      {"tool_error event", {}, {event("agent_error"), event("tool_error")}, "tool_error"},
      {"only agent errors", {}, {event("agent_error")}, "unknown"},
      {"nothing at all", {}, {}, "unknown"},
  };
  // No back end is needed: the step is called directly with its arguments.
  TraceInspector inspector(nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(inspector._analyze_failure_mode(SessionSummary{}, c.stats, c.events), c.mode) << c.name;
  }
}

TEST(TraceInspectorClusters, JoinFirstClusterWhoseKeyIsMoreThanEightTenthsAlike) {
  TraceInspector inspector(nullptr);
  const std::vector<LogEvent> events = {
      error_event("tool_timeout", "a", "Request timed out after 30s"),
      error_event("tool_timeout", "a", "Request timed out after 31s"),  // ratio ~0.96: joins
      event("tool_timeout", {{"error", ""}, {"error_code", "TIMEOUT"}}),  // empty error: error_code
      event("tool_error", {{"error", "abcde"}}),
      event("tool_error", {{"error", "abcdf"}}),  // ratio exactly 0.8: opens its own cluster
      event("tool_error", {{"error", "abcdeg"}}),  // 0.909 with abcde: joins the first match
      event("tool_error", {{"error", 0}, {"error_code", 404}}),  // zero is empty; numbers print as text
      event("agent_error"),
      event("agent_error", {{"error", nullptr}}),
  };
  // Joins go to the first matching key, and keys never change, so a later message is compared with
  // the message that opened each cluster.
  const ErrorClusters clusters = inspector._cluster_similar_errors(events);
  std::vector<std::pair<std::string, std::size_t>> shape;
  for (const auto& [key, members] : clusters) shape.emplace_back(key, members.size());
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"Request timed out after 30s", 2}, {"TIMEOUT", 1}, {"abcde", 2}, {"abcdf", 1}, {"404", 1}, {"", 2}};
  EXPECT_EQ(shape, expected);
  // Cluster 2 is the "abcde" group; its second member must be the "abcdeg" event itself, not a
  // copy with another message.
  EXPECT_EQ(clusters[2].second[1], events[5]);
}

// Twelve distinct messages open twelve clusters; only the first ten opened are shown, so "8" and
// "9" drop out.
TEST(TraceInspectorFormat, ShowsTenClustersAndCutsLongMessages) {
  TraceInspector inspector(nullptr);
  std::vector<LogEvent> events;
  const std::string long_message(201, 'x');
  const std::string exact_message(200, 'y');
  events.push_back(event("tool_error", {{"error", long_message}}));
  events.push_back(event("tool_error", {{"error", exact_message}}));
  const std::vector<std::string> distinct = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  for (const std::string& text : distinct) events.push_back(event("tool_error", {{"error", text}}));
  // The largest cluster is the last one opened: it stays out, sizes do not reorder.
  for (int i = 0; i < 3; ++i) events.push_back(event("tool_error", {{"error", "9"}}));
  const std::string text = inspector._format_for_llm(SessionSummary{}, {}, events, "tool_error", "skill", 2000);
  // Takes the text from the error heading up to the blank line before the global overview.
  const std::size_t from = text.find("## 关键错误详情 (Error Details)\n");
  const std::size_t to = text.find("\n\n## 全局概览");
  ASSERT_NE(from, std::string::npos);
  std::vector<std::string> expected = {"## 关键错误详情 (Error Details)",
                                       "1. [tool_error] (出现 1 次) " + std::string(200, 'x') + "...(truncated)",
                                       "2. [tool_error] (出现 1 次) " + exact_message};
  for (int i = 0; i < 8; ++i) expected.push_back(std::to_string(i + 3) + ". [tool_error] (出现 1 次) " + distinct[i]);
  EXPECT_EQ(text.substr(from, to - from), join(expected));
}

// Seven statistics, of which only the first five are listed, while all seven enter the average
// rate.
TEST(TraceInspectorFormat, ToolStatisticsShowFiveAndAverageAll) {
  TraceInspector inspector(nullptr);
  const std::vector<ToolUsageStat> stats = {stat("a", 0, 0, 0),   stat("b", 4, 4, 0), stat("c", 3, 1, 2),
                                            stat("d", 10, 5, 5), stat("e", 8, 2, 6), stat("f", 1, 1, 0),
                                            stat("g", 2, 2, 0)};
  SessionSummary summary;
  summary.session_id = "s";
  // "c" matches the skill id, so it is marked "(Target)"; "a" with zero calls shows 0.0% rather
  // than dividing by zero, and without error events the detail section is left out.
  EXPECT_EQ(inspector._format_for_llm(summary, stats, {}, "unknown", "c", 2000),
            join({
                "## 会话概览 (Session Overview)",
                "- 会话 ID: s",
                "- 目标分析技能 (Target Skill): **c**",
                "- 执行时长: 0.0s",
                "- 工具调用: 0 个",
                "",
                "## 根因分析 (Per-task Analysis)",
                "**失败模式**: `unknown`",
                "",
                "## 工具统计 (Tool Stats)",
                "- **a**: 0 次调用, 成功率 0.0%, 失败 0 次",
                "- **b**: 4 次调用, 成功率 100.0%, 失败 0 次",
                "- **c** (Target): 3 次调用, 成功率 33.3%, 失败 2 次",
                "- **d**: 10 次调用, 成功率 50.0%, 失败 5 次",
                "- **e**: 8 次调用, 成功率 25.0%, 失败 6 次",
                "",
                "## 全局概览 (Benchmark-level Overview)",
                "- 总事件数: 0",
                "- 错误总数: 0",
                "- 平均成功率: 58.3%",  // (0 + 1 + 1/3 + 0.5 + 0.25 + 1 + 1) / 7
            }));
}

// Each case checks the duration rounding to one decimal and the Token line for one shape of
// token_economics.
TEST(TraceInspectorFormat, OverviewNumbersAndTokenLine) {
  TraceInspector inspector(nullptr);
  struct Case {
    double duration_ms;
    support::Value token_economics;
    std::string duration_line;
    std::string token_line;  // "" when absent
  };
  // Without total_tokens the line reads 0, an empty object drops the line, and a text value is
  // printed unchanged.
  const std::vector<Case> cases = {
      {4831, {{"total_tokens", 9120}}, "- 执行时长: 4.8s", "- Token 消耗: 9120"},
      {250, {{"prompt_tokens", 5}}, "- 执行时长: 0.2s", "- Token 消耗: 0"},  // tie goes to even
      {1050, support::Value::object(), "- 执行时长: 1.1s", ""},           // 1.05 is just above the tie
      {350, {{"total_tokens", "many"}}, "- 执行时长: 0.3s", "- Token 消耗: many"},
  };
  for (const Case& c : cases) {
    SessionSummary summary;
    summary.session_id = "s";
    summary.duration_ms = c.duration_ms;
    summary.token_economics = c.token_economics;
    const std::string text = inspector._format_for_llm(summary, {}, {}, "unknown", "x", 2000);
    std::vector<std::string> head = {"## 会话概览 (Session Overview)", "- 会话 ID: s",
                                     "- 目标分析技能 (Target Skill): **x**", c.duration_line, "- 工具调用: 0 个"};
    if (!c.token_line.empty()) head.push_back(c.token_line);
    // The prefix includes the blank line after the head, so a Token line that should be absent
    // cannot slip in before it.
    EXPECT_EQ(text.substr(0, join(head).size() + 2), join(head) + "\n\n") << c.duration_ms;
  }
}

// base is the report length with an empty session id; padding the id sets the total length to any
// chosen count of characters.
TEST(TraceInspectorFormat, TokenBudgetCutsAtFourCharactersPerToken) {
  TraceInspector inspector(nullptr);
  SessionSummary summary;
  const std::size_t base = support::cp_len(inspector._format_for_llm(summary, {}, {}, "unknown", "", 100000));
  const auto text_of = [&](std::size_t chars, int budget) {
    SessionSummary padded;
    padded.session_id = std::string(chars - base - 1, 'a') + "é";  // two bytes: characters, not bytes, count
    return inspector._format_for_llm(padded, {}, {}, "unknown", "", budget);
  };
  const std::string notice = "\n\n...(truncated to fit token budget)";
  // 8003 / 4 = 2000 in integer division, not above the 2000-token budget, so the text stays whole.
  const std::string whole = text_of(8003, 2000);
  EXPECT_EQ(support::cp_len(whole), 8003u);
  EXPECT_EQ(whole.find("...(truncated"), std::string::npos);
  // 8004 / 4 = 2001 exceeds 2000: the text is cut to 8000 characters plus the 36-character notice,
  // 8036 in all.
  const std::string cut = text_of(8004, 2000);
  EXPECT_EQ(support::cp_len(cut), 8036u);
  EXPECT_EQ(cut, support::cp_prefix(text_of(8004, 100000), 8000) + notice);
  // A budget of 0 keeps no characters, leaving only the notice.
  EXPECT_EQ(text_of(8004, 0), notice);
  EXPECT_EQ(text_of(8004, -3), notice);  // a negative budget counts as 0
}

// A 9000-character session id pushes the report over 1500 tokens: 6000 characters plus the
// 36-character notice gives 6036.
TEST(TraceInspectorWithCode, AlwaysRequestsTheReportWithFifteenHundredTokens) {
  ScriptedEventLog log;
  SessionSummary summary;
  summary.session_id = std::string(9000, 's');
  log.set_summary("s-1", summary);
  TraceInspector inspector(&log);
  const std::string report = run(inspector.extract_trajectory("s-1", "fix", 1500));
  ASSERT_EQ(support::cp_len(report), 6036u);
  core::SkillRecord skill;
  skill.skill_id = "fix";
  skill.content = "def run():\n    return 1";
  // Whatever budget is passed, the with-code report equals the 1500-token report followed by the
  // code block.
  for (int budget : {100, 2500, 10000}) {
    EXPECT_EQ(run(inspector.extract_trajectory_with_code("s-1", skill, budget)), report + code_block(skill.content))
        << budget;
  }
  skill.content = "";
  EXPECT_EQ(run(inspector.extract_trajectory_with_code("s-1", skill)),
            report + "\n\n## 技能代码上下文 (Skill Code Context)\n```python\n\n```\n");
}

// A back end that answers get_events with a fixed list, whatever the filter.
class FixedEvents : public ScriptedEventLog {
 public:
  explicit FixedEvents(std::vector<LogEvent> events) : events_(std::move(events)) {}
  runtime::Task<std::vector<LogEvent>> get_events(std::string session_id, EventFilter filter) override {
    calls.push_back(Call{"get_events", session_id, filter, 0, 0});
    co_return events_;
  }

 private:
  std::vector<LogEvent> events_;
};

// Sets tool_call_id inside data, the field analyze_slice matches against the requested ids.
LogEvent call_event(std::string type, std::string id, support::Value data = support::Value::object()) {
  data["tool_call_id"] = std::move(id);
  return event(std::move(type), std::move(data));
}

// c9 is not requested and the last event has no id, so neither is rendered; the rest stay in log
// order.
TEST(TraceInspectorSlice, RendersSelectedCallsInLogOrder) {
  ScriptedEventLog log;
  log.add_event("s-1", call_event("pre_tool_use", "c1", {{"tool_name", "read"}, {"tool_input", {{"path", "a.txt"}}}}));
  log.add_event("s-1", call_event("pre_tool_use", "c9", {{"tool_name", "skipped"}}));
  log.add_event("s-1", call_event("post_tool_use", "c1", {{"tool_output", "hello"}}));
  log.add_event("s-1", call_event("pre_tool_use", "c2"));
  log.add_event("s-1", call_event("post_tool_use_failure", "c2", {{"error", std::string(300, 'e')}}));
  log.add_event("s-1", event("pre_tool_use", {{"tool_name", "no id"}}));
  TraceInspector inspector(&log);

  const std::optional<SliceResult> result = run(inspector.analyze_slice("s-1", {"c1", "c2"}));
  ASSERT_TRUE(result.has_value());
  // Each action line starts with "\n", so the joined trace begins with a newline and each call is
  // separated by a blank line; a missing name renders as "unknown", a missing input as {}, inputs
  // print in Python-style repr, and the 300-character error is cut to 200.
  EXPECT_EQ(result->formatted_trace, "\n[Action] read({'path': 'a.txt'})\n[Success] -> hello...\n\n[Action] unknown({})\n"
                                     "[Error] -> " + std::string(200, 'e') + "...");
  // One error over two calls is 0.5, under 0.8.
  EXPECT_TRUE(result->is_coherent);  // 2 calls, 1 error
  const std::vector<Call> expected = {Call{"get_events", "s-1", EventFilter{CALL_TYPES}, 0, 0}};
  EXPECT_EQ(log.calls, expected);
}

// Three ways to get no result: no ids, no events for the session, or ids that match nothing.
TEST(TraceInspectorSlice, AbsentWhenThereIsNothingToRender) {
  ScriptedEventLog log;
  log.add_event("s-1", call_event("pre_tool_use", "c1"));
  log.add_event("s-1", event("pre_tool_use", {{"tool_name", "no id"}}));
  TraceInspector inspector(&log);

  EXPECT_EQ(run(inspector.analyze_slice("s-1", {})), std::nullopt);
  EXPECT_TRUE(log.calls.empty());  // no identifiers: the back end is not asked
  EXPECT_EQ(run(inspector.analyze_slice("s-2", {"c1"})), std::nullopt);     // no events
  EXPECT_EQ(run(inspector.analyze_slice("s-1", {"c7", ""})), std::nullopt);  // none listed
  // The empty-id call made no request, the other two did, so two calls.
  EXPECT_EQ(log.calls.size(), 2u);
}

// Result lines keep at most 200 characters and always end with "...", even when short or empty.
TEST(TraceInspectorSlice, ResultLinesCutToTwoHundredCharactersAndAlwaysEndWithDots) {
  struct Case {
    const char* name;
    support::Value data;
    std::string line;
  };
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "界";
  std::string wide_200;
  for (int i = 0; i < 200; ++i) wide_200 += "界";
  const std::vector<Case> cases = {
      {"short output", {{"tool_output", "12345"}}, "[Success] -> 12345..."},
      {"long output", {{"tool_output", std::string(300, 'o')}}, "[Success] -> " + std::string(200, 'o') + "..."},
      {"characters, not bytes", {{"tool_output", wide}}, "[Success] -> " + wide_200 + "..."},
      {"missing output", support::Value::object(), "[Success] -> ..."},
      {"output that is not text", {{"tool_output", {{"rows", 2}, {"ok", true}}}}, "[Success] -> {'rows': 2, 'ok': True}..."},
  };
  for (const Case& c : cases) {
    ScriptedEventLog log;
    log.add_event("s", call_event("post_tool_use", "c", c.data));
    TraceInspector inspector(&log);
    const std::optional<SliceResult> result = run(inspector.analyze_slice("s", {"c"}));
    ASSERT_TRUE(result.has_value()) << c.name;
    // Only a result event and no pre_tool_use means zero calls, which is never coherent.
    EXPECT_EQ(*result, (SliceResult{c.line, false})) << c.name;  // no call: not coherent
  }
  ScriptedEventLog log;
  log.add_event("s", call_event("post_tool_use_failure", "c"));
  // Log order is kept, so the error line comes before the action; an empty name leaves nothing
  // before "(", and text input is shown raw inside the parentheses.
  log.add_event("s", call_event("pre_tool_use", "c", {{"tool_name", ""}, {"tool_input", "raw"}}));
  TraceInspector inspector(&log);
  EXPECT_EQ(run(inspector.analyze_slice("s", {"c"})), (SliceResult{"[Error] -> ...\n\n[Action] (raw)", false}));
}

// Coherent only when errors per call fall below 0.8: 4 over 5 is exactly 0.8 and fails, 3 over 5
// passes, 3 over 1 fails.
TEST(TraceInspectorSlice, CoherentBelowEightErrorsPerTenCalls) {
  struct Case {
    int calls;
    int errors;
    bool coherent;
  };
  const std::vector<Case> cases = {{5, 4, false}, {5, 3, true}, {1, 0, true}, {1, 1, false}, {1, 3, false}};
  for (const Case& c : cases) {
    ScriptedEventLog log;
    for (int i = 0; i < c.calls; ++i) log.add_event("s", call_event("pre_tool_use", "c", {{"tool_name", "t"}}));
    for (int i = 0; i < c.errors; ++i) log.add_event("s", call_event("post_tool_use_failure", "c", {{"error", "e"}}));
    TraceInspector inspector(&log);
    const std::optional<SliceResult> result = run(inspector.analyze_slice("s", {"c"}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->is_coherent, c.coherent) << c.calls << " calls, " << c.errors << " errors";
  }
}

// An event of another type with a listed id still yields a result, but it adds no line and no
// count, so the trace is empty and not coherent.
TEST(TraceInspectorSlice, OtherEventTypeKeepsResultWithoutLinesOrCounts) {
  FixedEvents log({call_event("user_prompt", "c", {{"tool_name", "t"}})});
  TraceInspector inspector(&log);
  EXPECT_EQ(run(inspector.analyze_slice("s", {"c"})), (SliceResult{"", false}));
}

// The back-end exception reaches the caller unchanged rather than turning into an absent result.
TEST(TraceInspectorSlice, EventLogErrorReachesCaller) {
  ScriptedEventLog log;
  log.fail("get_events", std::make_exception_ptr(std::runtime_error("log offline")));
  TraceInspector inspector(&log);
  EXPECT_THROW(run(inspector.analyze_slice("s", {"c"})), std::runtime_error);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
