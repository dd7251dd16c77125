// The event-log analytics queries.
#include "orvo_agent_harness/agent/event_log/analytics_queries.hpp"

#include <utility>

namespace orvo_agent_harness::agent::event_log {

// Forwards to the back end, moving session_id in and passing both limits unchanged; the summary
// and any exception come back as the back end gives them.
runtime::Task<SessionSummary> get_session_summary(EventLogBackend& backend, std::string session_id,
                                                  int events_limit, int timeline_limit) {
  co_return co_await backend.session_summary(std::move(session_id), events_limit, timeline_limit);
}

// Same forwarding for the per-tool statistics.
runtime::Task<std::vector<ToolUsageStat>> get_tool_usage_stats(EventLogBackend& backend, std::string session_id) {
  co_return co_await backend.tool_usage_stats(std::move(session_id));
}

}  // namespace orvo_agent_harness::agent::event_log
