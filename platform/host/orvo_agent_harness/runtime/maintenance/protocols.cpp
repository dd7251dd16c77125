// The scriptable maintenance scheduler stand-in. See protocols.hpp.
#include "orvo_agent_harness/runtime/maintenance/protocols.hpp"

#include <stdexcept>
#include <utility>

namespace orvo_agent_harness::runtime::maintenance {

MaintenanceScheduler::~MaintenanceScheduler() = default;

::runtime::Task<CapacityResult> MaintenanceScheduler::request_capacity(MaintenanceTaskType task_type,
                                                                       std::optional<AgentHealthScore> health_score) {
  // The call is recorded before the script is read, so denied and failed requests also appear in
  // `requests`.
  requests.push_back(Request{task_type, health_score});
  if (!script_.empty()) {
    // Script entries are used in first-in, first-out order, one per call.
    Scripted next = std::move(script_.front());
    script_.pop_front();
    if (next.denial) co_return CapacityResult(*next.denial);
    // An entry without a denial always raises, even with an empty message.
    throw std::runtime_error(next.error);
  }
  // `grants_` counts only grants, so a denial and an error before it still leave this as
  // "ticket-1".
  CapacityTicket ticket{"ticket-" + std::to_string(++grants_), task_type};
  granted.push_back(ticket);
  co_return CapacityResult(std::move(ticket));
}

::runtime::Task<void> MaintenanceScheduler::release_capacity(CapacityTicket ticket) {
  // Counted before the gate wait, so waiting or failing calls count too.
  ++release_calls;
  if (release_gate_) {
    // This local copy keeps the event alive through the wait, even if `hold_releases` replaces the
    // gate.
    std::shared_ptr<::runtime::Event> gate = release_gate_;
    co_await gate->wait();
  }
  if (release_failure_) {
    std::string message = std::move(*release_failure_);
    // The failure is cleared before the throw, so only one release fails and the next one records
    // its ticket.
    release_failure_.reset();
    throw std::runtime_error(message);
  }
  released.push_back(std::move(ticket));
}

void MaintenanceScheduler::deny_next(std::string reason, double retry_after_seconds) {
  script_.push_back(Scripted{CapacityDenial{std::move(reason), retry_after_seconds}, {}});
}

void MaintenanceScheduler::fail_next_request(std::string message) {
  script_.push_back(Scripted{std::nullopt, std::move(message)});
}

// Replaces any pending failure rather than queueing a second one.
void MaintenanceScheduler::fail_next_release(std::string message) { release_failure_ = std::move(message); }

// A null gate removes the wait for later releases.
void MaintenanceScheduler::hold_releases(std::shared_ptr<::runtime::Event> gate) { release_gate_ = std::move(gate); }

}  // namespace orvo_agent_harness::runtime::maintenance
