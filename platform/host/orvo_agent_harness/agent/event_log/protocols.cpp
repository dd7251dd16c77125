// The event-log back end interface.
#include "orvo_agent_harness/agent/event_log/protocols.hpp"

namespace orvo_agent_harness::agent::event_log {

EventLogBackend::~EventLogBackend() = default;

}  // namespace orvo_agent_harness::agent::event_log
