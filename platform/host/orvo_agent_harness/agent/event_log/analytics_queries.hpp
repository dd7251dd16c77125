// Stand-in of the host's event-log analytics queries: the summary of a
// session and its per-tool usage statistics, read through a back end.
#pragma once

#include <string>
#include <vector>

#include "orvo_agent_harness/agent/event_log/protocols.hpp"
#include "orvo_agent_harness/agent/event_log/types.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::event_log {

// The summary of `session_id` as `backend` gives it, over at most
// `events_limit` events and with at most `timeline_limit` timeline entries.
// Raises what the back end raises. `backend` must outlive the task.
runtime::Task<SessionSummary> get_session_summary(EventLogBackend& backend, std::string session_id,
                                                  int events_limit, int timeline_limit);

// The per-tool usage statistics of `session_id` as `backend` gives them.
// Raises what the back end raises. `backend` must outlive the task.
runtime::Task<std::vector<ToolUsageStat>> get_tool_usage_stats(EventLogBackend& backend, std::string session_id);

}  // namespace orvo_agent_harness::agent::event_log
