// A scripted event-log back end for tests: it answers from what it was told
// and records every call.
//
// Events are kept per session in the order added; get_events gives those
// whose type the filter lists (all when it lists none). The summary and the
// tool statistics of a session are whatever was set for it (a summary with
// only the session id and no statistics when nothing was set), independent
// of the events, so a test can state each answer exactly.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "orvo_agent_harness/agent/event_log/protocols.hpp"
#include "orvo_agent_harness/agent/event_log/types.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::event_log::testing {

class ScriptedEventLog : public EventLogBackend {
 public:
  // One recorded call: "get_events", "session_summary" or "tool_usage_stats",
  // with the arguments it was given (the others left at their defaults).
  struct Call {
    std::string operation;
    std::string session_id;
    EventFilter filter;
    int events_limit = 0;
    int timeline_limit = 0;

    bool operator==(const Call&) const = default;
  };

  // Appends `event` to the log of `session_id`.
  ScriptedEventLog& add_event(const std::string& session_id, LogEvent event);
  // The answer of session_summary for `session_id`.
  ScriptedEventLog& set_summary(const std::string& session_id, SessionSummary summary);
  // The answer of tool_usage_stats for `session_id`.
  ScriptedEventLog& set_tool_stats(const std::string& session_id, std::vector<ToolUsageStat> stats);
  // Makes every later call of `operation` raise `error` (after recording it).
  ScriptedEventLog& fail(const std::string& operation, std::exception_ptr error);
  // Makes every call sleep `seconds` (runtime::sleep) before it answers.
  ScriptedEventLog& set_delay(double seconds);

  runtime::Task<std::vector<LogEvent>> get_events(std::string session_id, EventFilter filter) override;
  runtime::Task<SessionSummary> session_summary(std::string session_id, int events_limit,
                                                int timeline_limit) override;
  runtime::Task<std::vector<ToolUsageStat>> tool_usage_stats(std::string session_id) override;

  // Every call, in call order.
  std::vector<Call> calls;

 private:
  runtime::Task<void> answer(const std::string& operation);

  std::map<std::string, std::vector<LogEvent>> events_;
  std::map<std::string, SessionSummary> summaries_;
  std::map<std::string, std::vector<ToolUsageStat>> stats_;
  std::map<std::string, std::exception_ptr> failures_;
  double delay_ = 0.0;
};

}  // namespace orvo_agent_harness::agent::event_log::testing
