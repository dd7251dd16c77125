// Stand-in of the host's event-log back end interface.
//
// The host's back end stores the events of every agent session; the analytics
// queries (analytics_queries.hpp) read their summaries through it.
#pragma once

#include <string>
#include <vector>

#include "orvo_agent_harness/agent/event_log/types.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::event_log {

class EventLogBackend {
 public:
  virtual ~EventLogBackend();

  // The events of `session_id` that `filter` selects, in log order; empty
  // when there are none. Raises what the storage raises.
  virtual runtime::Task<std::vector<LogEvent>> get_events(std::string session_id, EventFilter filter) = 0;

  // The summary of `session_id` over at most `events_limit` events, with at
  // most `timeline_limit` entries in its timeline. Raises what the storage
  // raises. Reached through get_session_summary.
  virtual runtime::Task<SessionSummary> session_summary(std::string session_id, int events_limit,
                                                        int timeline_limit) = 0;

  // The per-tool usage statistics of `session_id`, in the back end's order.
  // Raises what the storage raises. Reached through get_tool_usage_stats.
  virtual runtime::Task<std::vector<ToolUsageStat>> tool_usage_stats(std::string session_id) = 0;

 protected:
  EventLogBackend() = default;
  EventLogBackend(const EventLogBackend&) = default;
  EventLogBackend& operator=(const EventLogBackend&) = default;
};

}  // namespace orvo_agent_harness::agent::event_log
