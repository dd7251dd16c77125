// Stand-in of the host's event-log records, as far as the trace reporter
// reads them: events, the filter of an event query, the session summary and
// the per-tool usage statistics.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/value.hpp"

namespace orvo_agent_harness::agent::event_log {

// One event of the log: its type ("pre_tool_use", "tool_error", ...) and its
// payload, a mapping with text keys (e.g. "tool_name", "error").
struct LogEvent {
  std::string event_type;
  support::Value data = support::Value::object();

  bool operator==(const LogEvent&) const = default;
};

// The selection of an event query. `event_types` absent: every type; present:
// only events whose type is listed (in the order the caller listed them).
struct EventFilter {
  std::optional<std::vector<std::string>> event_types;

  bool operator==(const EventFilter&) const = default;
};

// The summary of one session.
struct SessionSummary {
  std::string session_id;
  double duration_ms = 0.0;
  // Tool name to number of calls; an object.
  support::Value tool_breakdown = support::Value::object();
  // Token counts by kind (e.g. "total_tokens"); an object, empty when unknown.
  support::Value token_economics = support::Value::object();
  // The session's events in log order.
  std::vector<LogEvent> events_timeline;
};

// Usage statistics of one tool within a session.
struct ToolUsageStat {
  std::string tool_name;
  long long total_calls = 0;
  long long success_count = 0;
  long long failure_count = 0;
  // Failure-reason text to the number of failures with that reason.
  std::map<std::string, long long> failure_reasons;
};

}  // namespace orvo_agent_harness::agent::event_log
