// The scripted event-log back end for tests.
#include "orvo_agent_harness/agent/event_log/testing/scripted_event_log.hpp"

#include <algorithm>
#include <utility>

#include "runtime/sleep.hpp"

namespace orvo_agent_harness::agent::event_log::testing {

// operator[] starts an empty log for a new session; returning *this lets a test chain the setup
// calls.
ScriptedEventLog& ScriptedEventLog::add_event(const std::string& session_id, LogEvent event) {
  events_[session_id].push_back(std::move(event));
  return *this;
}

ScriptedEventLog& ScriptedEventLog::set_summary(const std::string& session_id, SessionSummary summary) {
  summaries_[session_id] = std::move(summary);
  return *this;
}

ScriptedEventLog& ScriptedEventLog::set_tool_stats(const std::string& session_id, std::vector<ToolUsageStat> stats) {
  stats_[session_id] = std::move(stats);
  return *this;
}

// A later call for the same operation replaces the earlier error; the error is kept, so it fires
// on every call from now on.
ScriptedEventLog& ScriptedEventLog::fail(const std::string& operation, std::exception_ptr error) {
  failures_[operation] = std::move(error);
  return *this;
}

ScriptedEventLog& ScriptedEventLog::set_delay(double seconds) {
  delay_ = seconds;
  return *this;
}

// Sleeps first, then checks failures, so a failing call still takes the delay; a delay of zero or
// less skips the sleep.
runtime::Task<void> ScriptedEventLog::answer(const std::string& operation) {
  if (delay_ > 0.0) co_await runtime::sleep(delay_);
  auto failure = failures_.find(operation);
  if (failure != failures_.end()) std::rethrow_exception(failure->second);
}

runtime::Task<std::vector<LogEvent>> ScriptedEventLog::get_events(std::string session_id, EventFilter filter) {
  // Recorded before answer runs, so calls that fail or are still sleeping already appear in calls.
  calls.push_back(Call{"get_events", session_id, filter, 0, 0});
  co_await answer("get_events");
  std::vector<LogEvent> out;
  auto found = events_.find(session_id);
  if (found == events_.end()) co_return out;
  for (const LogEvent& event : found->second) {
    // An absent type list keeps every event; a present but empty one keeps none.
    if (filter.event_types) {
      const auto& types = *filter.event_types;
      if (std::find(types.begin(), types.end(), event.event_type) == types.end()) continue;
    }
    out.push_back(event);
  }
  co_return out;
}

runtime::Task<SessionSummary> ScriptedEventLog::session_summary(std::string session_id, int events_limit,
                                                                int timeline_limit) {
  // The limits are recorded but not applied to the summary given back.
  calls.push_back(Call{"session_summary", session_id, EventFilter{}, events_limit, timeline_limit});
  co_await answer("session_summary");
  auto found = summaries_.find(session_id);
  if (found != summaries_.end()) co_return found->second;
  // Nothing set for this session: a default summary carrying only its id.
  SessionSummary summary;
  summary.session_id = session_id;
  co_return summary;
}

runtime::Task<std::vector<ToolUsageStat>> ScriptedEventLog::tool_usage_stats(std::string session_id) {
  calls.push_back(Call{"tool_usage_stats", session_id, EventFilter{}, 0, 0});
  co_await answer("tool_usage_stats");
  auto found = stats_.find(session_id);
  if (found != stats_.end()) co_return found->second;
  // No statistics set gives an empty list, not an error.
  co_return std::vector<ToolUsageStat>{};
}

}  // namespace orvo_agent_harness::agent::event_log::testing
