// Background evolution jobs: skill-evolution work run as named background
// tasks on the host's loop, admitted by the host's maintenance scheduler,
// bounded by a semaphore, observable while they run and awaited within a
// time-out at shutdown.
//
// `schedule` asks the scheduler (when there is one) for a capacity ticket,
// starts the job as its own task and registers it in the task table. Inside
// its task a job waits for one of the run permits, runs, has its outcome
// logged, then removes its own record and hands its ticket back. There is no
// stop operation: `wait_all` is the bounded wait the host awaits at shutdown.
//
// [INPUT]
// - runtime.maintenance.protocols::MaintenanceScheduler (POS: the host's admission of maintenance work)
// - runtime.maintenance.protocols::MaintenanceTaskType (POS: the host's admission of maintenance work)
// - runtime.maintenance.protocols::CapacityTicket (POS: the host's admission of maintenance work)
// - runtime.maintenance.protocols::CapacityDenial (POS: the host's admission of maintenance work)
// - runtime.maintenance.protocols::AgentHealthScore (POS: the host's admission of maintenance work)
//
// [OUTPUT]
// - BackgroundEvolutionTask: the record of one scheduled job
// - BackgroundEvolutionTaskManager: schedules, observes and awaits the background jobs
//
// [POS]
// The evolution side's runner of background evolution work.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "orvo_agent_harness/runtime/maintenance/protocols.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/lock.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::infra {

// The record of one scheduled job.
struct BackgroundEvolutionTask {
  std::string task_id;                 // label + "_" + 8 hex digits; the task's name and its table key
  ::runtime::TaskHandle<void> task;    // the task that runs the wrapped job
  std::string label;                   // the caller's label, unchanged
  std::string trigger_type;            // the caller's trigger type, unchanged
  std::vector<std::string> skill_ids;  // the skills the job concerns (possibly empty)
  double started_at;                   // wall clock (seconds since the epoch) at registration
  std::optional<std::string> progress = std::nullopt;  // the latest update_progress text
  std::optional<runtime::maintenance::CapacityTicket> ticket = std::nullopt;  // granted capacity, if any
};

// The named settings of a manager, with their defaults (none is checked).
struct BackgroundEvolutionTaskManagerOptions {
  double shutdown_timeout = 30.0;     // wait_all's time-out when it is given none (or 0)
  int max_concurrent_background = 5;  // jobs holding a run permit at a time
  runtime::maintenance::MaintenanceScheduler* scheduler = nullptr;  // not owned; null: no admission
};

// Runs on the host's loop thread; every asynchronous operation is awaited on
// that loop. Logs under
// "orvo_agent_harness.agent.skills.evolution.infra.background_job_manager".
// REQUIRES: the manager and its scheduler outlive every task it started
// (await wait_all, and let cancelled jobs end, before destroying it).
class BackgroundEvolutionTaskManager {
 public:
  // Task identifier -> record; iterates in registration order.
  using TaskTable = nlohmann::ordered_map<std::string, BackgroundEvolutionTask>;

  // Throws std::invalid_argument from the semaphore for a negative
  // max_concurrent_background.
  explicit BackgroundEvolutionTaskManager(BackgroundEvolutionTaskManagerOptions options = {});
  BackgroundEvolutionTaskManager(const BackgroundEvolutionTaskManager&) = delete;
  BackgroundEvolutionTaskManager& operator=(const BackgroundEvolutionTaskManager&) = delete;

  // Starts `coro` as a background job and returns its task identifier
  // without waiting for it to run; absent when the scheduler denied capacity
  // (logged at info "Evolution task '<label>' deferred: <reason> (retry after
  // <N>s)"; the job is dropped unstarted). With a scheduler, asks it first
  // for EVOLUTION capacity with `health_score`; its grant becomes the job's
  // ticket. The identifier is never one that a registered job (or a job
  // another schedule is still registering) holds: such a draw is logged at
  // warning "Background task id <id> is already in use; drawing a new one"
  // and replaced. Registers the record (started_at read once the lock is
  // held) and logs at info "Scheduled background task: <id> (<trigger_type>,
  // <n> skills)".
  // Raises what request_capacity raises, and CancelledError; a job whose
  // task was created before the cancellation still runs, unregistered, and
  // still hands its ticket back.
  // The job's task ends as the job did (no value, its error, cancelled); a
  // failed hand-back's error replaces that. The ticket is always handed back
  // by a task of its own, which the job's task awaits. A cancellation that
  // reaches the task after its job ended does not cut the cleanup short (the
  // record is removed; the hand-back task goes on to its end, no longer
  // awaited) and ends the task cancelled.
  ::runtime::Task<std::optional<std::string>> schedule(
      ::runtime::Task<void> coro, std::string label, std::string trigger_type,
      std::optional<std::vector<std::string>> skill_ids = std::nullopt,
      std::optional<runtime::maintenance::AgentHealthScore> health_score = std::nullopt);

  // Waits for the jobs registered now, at most `timeout` seconds (absent or
  // 0: the shutdown time-out; infinite: no limit), and returns {"total",
  // "completed", "timeout", "failed", "task_ids"}: completed counts normal
  // ends and cancellations, timeout the jobs' own TimeoutErrors and the jobs
  // still running at the deadline, failed the other errors. When the time
  // runs out, the awaited jobs still running are cancelled and awaited, then
  // every unfinished registered job is cancelled (a warning "Background task
  // <id> cancelled (timeout)" each) and the awaited jobs get 2 s more. Logs
  // at info "Waiting for <n> background evolution task(s) (timeout=<t>s)..."
  // when there is anything to wait for. Never raises a job's error; a
  // cancellation of the caller passes through (and cancels the awaited jobs).
  // Throws std::invalid_argument("Invalid timeout: NaN (not a number)") when
  // the time-out in effect is NaN, before it looks at the jobs.
  ::runtime::Task<support::Value> wait_all(std::optional<double> timeout = std::nullopt);

  // One entry per registered job, in registration order: {"task_id",
  // "label", "trigger_type", "skill_ids", "running_time" (seconds since
  // started_at), "progress" (null when none), "done"}. Never suspends.
  support::Value get_status() const;

  // Sets the progress text of a registered job; an unknown identifier is
  // ignored silently.
  ::runtime::Task<void> update_progress(std::string task_id, std::string progress);

  // The number of registered jobs. Never suspends.
  std::size_t count_active() const;

  // The manager's state, open for the host's inspection (and its tests).
  // Change it only through the operations above; `_lock` guards `_tasks`.
  TaskTable _tasks;  // registered jobs, in registration order
  double _shutdown_timeout;
  ::runtime::Semaphore _semaphore;
  ::runtime::Lock _lock;
  runtime::maintenance::MaintenanceScheduler* _scheduler;

 private:
  // Identifiers drawn by a schedule whose job is not registered yet.
  std::unordered_set<std::string> _unregistered_ids;

  // The body of a job's task: permit, job, outcome log, then the final step
  // (own record removed, own ticket handed back), then the permit returned.
  ::runtime::Task<void> _wrapped(::runtime::Task<void> coro, std::string task_id,
                                 std::optional<runtime::maintenance::CapacityTicket> ticket,
                                 std::shared_ptr<::runtime::TaskHandle<void>> self);
};

}  // namespace orvo_agent_harness::agent::skills::evolution::infra
