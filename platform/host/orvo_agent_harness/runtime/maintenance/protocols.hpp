// Stand-in of the host's maintenance scheduler protocols, as far as the
// background evolution job manager uses them: a job asks for capacity before
// it is started and hands its ticket back when it ends.
//
// The host decides capacity from its own load and the agent's health; this
// stand-in decides nothing: it grants every request unless a denial or an
// error was scripted for it, and records what it was asked, so a host (or a
// test) scripts the answers and reads the calls back.
//
// Note: this namespace is orvo_agent_harness::runtime::maintenance; code in
// namespace orvo_agent_harness that includes this header names the
// asynchronous runtime as ::runtime.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/event.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::runtime::maintenance {

// The kinds of background maintenance work the scheduler admits.
enum class MaintenanceTaskType { EVOLUTION, CONSOLIDATION };

// The agent's health as the scheduler weighs it; 1.0 is fully healthy.
struct AgentHealthScore {
  double overall = 1.0;
  bool operator==(const AgentHealthScore&) const = default;
};

// A grant of capacity: handed back with release_capacity when the work ends.
struct CapacityTicket {
  std::string ticket_id;
  MaintenanceTaskType task_type = MaintenanceTaskType::EVOLUTION;
  bool operator==(const CapacityTicket&) const = default;
};

// A refusal of capacity: why, and after how many seconds to ask again.
struct CapacityDenial {
  std::string reason;
  double retry_after_seconds = 0.0;
};

// What request_capacity gives: a grant or a denial.
using CapacityResult = std::variant<CapacityTicket, CapacityDenial>;

class MaintenanceScheduler {
 public:
  // One recorded request_capacity call.
  struct Request {
    MaintenanceTaskType task_type;
    std::optional<AgentHealthScore> health_score;
  };

  virtual ~MaintenanceScheduler();

  // Asks for capacity for one piece of work of `task_type`. The call is
  // recorded first; then the next scripted answer applies: a denial is
  // returned, a scripted error is raised (std::runtime_error), and with no
  // script left a new ticket "ticket-N" (N counting grants from 1) is granted.
  virtual ::runtime::Task<CapacityResult> request_capacity(MaintenanceTaskType task_type,
                                                           std::optional<AgentHealthScore> health_score = std::nullopt);

  // Hands a ticket back. Waits for the gate set by hold_releases, if any,
  // then raises the error scripted by fail_next_release (once), else records
  // the ticket in `released`. Cancellable while it waits for the gate.
  virtual ::runtime::Task<void> release_capacity(CapacityTicket ticket);

  // Scripts the next request_capacity answer: a denial.
  void deny_next(std::string reason, double retry_after_seconds);
  // Scripts the next request_capacity answer: std::runtime_error(message).
  void fail_next_request(std::string message);
  // Makes the next release_capacity raise std::runtime_error(message).
  void fail_next_release(std::string message);
  // Makes every later release_capacity wait until `gate` is set (null: no gate).
  void hold_releases(std::shared_ptr<::runtime::Event> gate);

  std::vector<Request> requests;         // every request_capacity, in call order
  std::vector<CapacityTicket> granted;   // every ticket granted, in order
  std::vector<CapacityTicket> released;  // every ticket handed back successfully, in order
  int release_calls = 0;                 // every release_capacity call, completed or not

 private:
  struct Scripted {
    std::optional<CapacityDenial> denial;
    std::string error;
  };
  std::deque<Scripted> script_;
  std::optional<std::string> release_failure_;
  std::shared_ptr<::runtime::Event> release_gate_;
  int grants_ = 0;
};

}  // namespace orvo_agent_harness::runtime::maintenance
