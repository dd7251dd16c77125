/*
 * Tests BackgroundEvolutionTaskManager by writing each scenario as a coroutine that the fixture
 * runs to the end on an event loop whose clock is paused, so sleeps advance simulated time and
 * timings compare exactly. The scenarios observe the manager through its public state (`_tasks`,
 * `_semaphore`, `_lock`), through `Probe` flags set by the jobs, and through the module's log
 * records, gathered by `log_lines`. A MaintenanceScheduler test double grants, denies, fails or
 * holds capacity requests and hand-backs, and records what it granted and got back. An interposed
 * `uuid_generate_random` lets a test choose the identifiers that `schedule` draws.
 */
#include "orvo_agent_harness/agent/skills/evolution/infra/background_job_manager.hpp"

#include <dlfcn.h>

#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvo_agent_harness/runtime/maintenance/protocols.hpp"
#include "runtime/clock.hpp"
#include "runtime/errors.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/gather.hpp"
#include "runtime/sleep.hpp"
#include "support/logging.hpp"
#include "support/regex.hpp"
#include "support/value.hpp"

// Test seam: libuuid's generator, interposed by this program so that a test
// can dictate the next identifiers drawn; otherwise the real one runs.
namespace {
// Consumed front first, one entry per call, so {0xaa, 0xaa, 0xbb} makes the first three draws
// all-0xaa, all-0xaa, then all-0xbb; once it is empty, draws go to the real generator.
std::deque<unsigned char> forced_uuid_bytes;  // one byte repeated 16 times per forced draw
}  // namespace

// Being defined in the test program, this takes precedence over libuuid's definition of the
// symbol. Each forced draw fills all 16 bytes with one byte, so the 8 hex digits of the identifier
// repeat that byte: the collision test expects "same_aaaaaaaa" from 0xaa.
extern "C" void uuid_generate_random(unsigned char* out) {
  if (!forced_uuid_bytes.empty()) {
    std::memset(out, forced_uuid_bytes.front(), 16);
    forced_uuid_bytes.pop_front();
    return;
  }
  using Generate = void (*)(unsigned char*);
  // RTLD_NEXT looks the symbol up in the objects loaded after this one, which gives the library's
  // own generator rather than this function. The function-local static resolves it only once, on
  // the first draw that is not forced.
  static const auto real = reinterpret_cast<Generate>(dlsym(RTLD_NEXT, "uuid_generate_random"));
  real(out);
}

namespace {

namespace infra = orvo_agent_harness::agent::skills::evolution::infra;
namespace maintenance = orvo_agent_harness::runtime::maintenance;
using infra::BackgroundEvolutionTaskManager;
using support::Value;

// Must match the logger name given in the manager's class comment; `log_lines` keeps only records
// from this logger, so the scheduler's own log output never shifts the expected line positions.
constexpr const char* kLogger = "orvo_agent_harness.agent.skills.evolution.infra.background_job_manager";
// Set as the wall clock in SetUp. With the clock paused, wall time moves only as the loop's sleeps
// advance it, so `started_at` and `running_time` can be checked exactly: a schedule that waits 5 s
// for the lock records kWallStart + 5.0.
constexpr double kWallStart = 1700000000.0;

// "LEVEL message" of the module's records, in order.
std::vector<std::string> log_lines(const support::LogCapture& capture) {
  std::vector<std::string> lines;
  // The level name and the message are joined by one space, for example "INFO Scheduled background
  // task: <id> (scan, 0 skills)", so whole lines can be compared with expected strings.
  for (const auto& record : capture.records()) {
    if (record.logger == kLogger) lines.push_back(std::string(support::level_name(record.level)) + " " + record.message);
  }
  return lines;
}

// What a job did.
struct Probe {
  // `started` shows that the job's body got its run permit and began. `finished` shows that it got
  // past its await; a cancelled job leaves it false.
  bool started = false;
  bool finished = false;
};

// The job stays at the gate until the test sets the event, which lets a test hold a job in its
// running state for as long as it needs.
runtime::Task<void> gated_job(std::shared_ptr<Probe> probe, std::shared_ptr<runtime::Event> gate) {
  probe->started = true;
  co_await gate->wait();
  probe->finished = true;
}

runtime::Task<void> sleeping_job(std::shared_ptr<Probe> probe, double seconds) {
  probe->started = true;
  co_await runtime::sleep(seconds);
  probe->finished = true;
}

// Fails after `seconds` with a plain runtime_error; the manager counts this as "failed" and logs
// it at error level with its exception text.
runtime::Task<void> failing_job(double seconds, std::string message) {
  co_await runtime::sleep(seconds);
  throw std::runtime_error(message);
}

// Raises a TimeoutError of the job's own; wait_all counts this as "timeout" rather than "failed".
runtime::Task<void> own_timeout_job(double seconds) {
  co_await runtime::sleep(seconds);
  throw runtime::TimeoutError("own deadline");
}

// Lets every queued task run a few steps.
runtime::Task<void> settle() {
  // Ten zero-length sleeps give each queued task a few turns without advancing the clock. That is
  // enough for a new job's task to take a permit and start, or for an ended job to get through its
  // final step.
  for (int i = 0; i < 10; ++i) co_await runtime::sleep(0);
}

// The outcome of a task, without raising it.
runtime::Task<runtime::Outcome<void>> outcome_of(runtime::TaskHandle<void> handle) {
  // gather_settled captures how the task ended (ok, error or cancelled) rather than raising it, so
  // a test can assert on failed or cancelled jobs from inside its scenario.
  std::vector<runtime::TaskHandle<void>> handles;
  handles.push_back(handle);
  auto outcomes = co_await runtime::gather_settled(std::move(handles));
  co_return outcomes[0];
}

// Only errors derived from std::exception are expected here; it returns their what() text, for
// example "disk full".
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class BackgroundJobManagerTest : public ::testing::Test {
 protected:
  template <class T>
  T run(runtime::Task<T> task) {
    // Blocks until the scenario coroutine ends; each TEST_F does its checks after this returns, on
    // values that the scenario wrote through pointers.
    return loop.run_until_complete(std::move(task));
  }
  // Each test starts from the same wall time, so `started_at` equals kWallStart when no simulated
  // time has passed.
  void SetUp() override { runtime::set_wall_time(kWallStart); }

  support::LogCapture capture;
  // A paused clock makes the sleeps virtual: a 3600 s job or a 30 s time-out costs no real time,
  // and elapsed values such as 4.0 or 7.5 compare exactly.
  runtime::EventLoop loop{runtime::Clock::paused};
  // Passed to the manager only by the tests that use admission; its deny_next, fail_next_request,
  // fail_next_release and hold_releases script the next responses, and requests, granted, released
  // and release_calls record what happened.
  maintenance::MaintenanceScheduler scheduler;
};

// ---------------------------------------------------------------------------
// Admission and execution

runtime::Task<void> registers_then_unregisters(BackgroundEvolutionTaskManager* manager, std::vector<std::string>* lines,
                                               const support::LogCapture* capture) {
  auto probe = std::make_shared<Probe>();
  auto gate = std::make_shared<runtime::Event>();
  std::vector<std::string> skill_ids = {"s1", "s2"};
  std::optional<std::string> id =
      co_await manager->schedule(gated_job(probe, gate), "fix: csv/parser x", "manual", skill_ids);
  EXPECT_TRUE(id.has_value());
  if (!id) co_return;
  EXPECT_TRUE(support::Regex("fix: csv/parser x_[0-9a-f]{8}").fullmatch(*id)) << *id;
  // Registered before the job has started.
  EXPECT_FALSE(probe->started);
  EXPECT_EQ(manager->count_active(), 1u);
  const infra::BackgroundEvolutionTask& record = manager->_tasks.find(*id)->second;
  EXPECT_EQ(record.task_id, *id);
  EXPECT_EQ(record.task.name(), *id);
  EXPECT_EQ(record.label, "fix: csv/parser x");
  EXPECT_EQ(record.trigger_type, "manual");
  EXPECT_EQ(record.skill_ids, (std::vector<std::string>{"s1", "s2"}));
  // No simulated time passed between SetUp and the registration, so the start stamp is the base
  // wall time exactly.
  EXPECT_EQ(record.started_at, kWallStart);
  EXPECT_FALSE(record.progress.has_value());
  // This manager has no scheduler, so there was no admission and no ticket.
  EXPECT_FALSE(record.ticket.has_value());
  runtime::TaskHandle<void> task = record.task;

  co_await settle();
  EXPECT_TRUE(probe->started);
  // The job has started but is parked at its gate, so the task is still running and the record
  // stays in the table.
  EXPECT_FALSE(task.done());
  gate->set();
  runtime::Outcome<void> outcome = co_await outcome_of(task);
  EXPECT_TRUE(outcome.ok());
  EXPECT_TRUE(probe->finished);
  EXPECT_EQ(manager->count_active(), 0u);
  // Five is the default max_concurrent_background; once the job has ended, its permit is back.
  EXPECT_EQ(manager->_semaphore.value(), 5);
  *lines = log_lines(*capture);
  // The identifier is prepended so that the test body, which runs outside the coroutine, can build
  // the expected log lines.
  lines->insert(lines->begin(), *id);
}

TEST_F(BackgroundJobManagerTest, RegistersBeforeTheJobRunsAndUnregistersWhenItEnds) {
  BackgroundEvolutionTaskManager manager;
  std::vector<std::string> lines;
  run(registers_then_unregisters(&manager, &lines, &capture));
  // Exactly two module records: the schedule line and the debug completion line. A normal end logs
  // nothing above debug.
  ASSERT_EQ(lines.size(), 3u);
  const std::string id = lines[0];
  EXPECT_EQ(lines[1], "INFO Scheduled background task: " + id + " (manual, 2 skills)");
  EXPECT_EQ(lines[2], "DEBUG Background task " + id + " completed");
}

runtime::Task<void> schedule_with_skill_ids(BackgroundEvolutionTaskManager* manager,
                                            std::optional<std::vector<std::string>> skill_ids,
                                            std::vector<std::string>* seen, std::string* id_out) {
  auto probe = std::make_shared<Probe>();
  auto gate = std::make_shared<runtime::Event>();
  std::optional<std::string> id = co_await manager->schedule(gated_job(probe, gate), "job", "scan", skill_ids);
  *seen = manager->_tasks.find(*id)->second.skill_ids;
  *id_out = *id;
  gate->set();
  co_await outcome_of(manager->_tasks.find(*id)->second.task);
}

TEST_F(BackgroundJobManagerTest, AbsentOrEmptySkillIdsBecomeAnEmptyList) {
  // Covers both an absent list and an explicitly empty one; each must give an empty skill_ids and
  // a "0 skills" log line.
  for (const auto& skill_ids : {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
    capture.clear();
    BackgroundEvolutionTaskManager manager;
    // The sentinel makes sure `seen` really comes from the record and is not just a default left
    // untouched.
    std::vector<std::string> seen{"sentinel"};
    std::string id;
    run(schedule_with_skill_ids(&manager, skill_ids, &seen, &id));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(log_lines(capture).at(0), "INFO Scheduled background task: " + id + " (scan, 0 skills)");
  }
}

runtime::Task<void> denied(BackgroundEvolutionTaskManager* manager, std::shared_ptr<Probe> probe,
                           std::optional<std::string>* id) {
  // The health score must reach the scheduler's request unchanged; the test compares
  // requests[0].health_score with 0.4.
  const maintenance::AgentHealthScore health{0.4};
  *id = co_await manager->schedule(sleeping_job(probe, 1.0), "nightly", "schedule", std::nullopt, health);
  co_await settle();
}

TEST_F(BackgroundJobManagerTest, DeniedCapacityDropsTheJobUnstarted) {
  // A retry delay of 12.4 s shows in the log as "12s": the deferral message prints the delay as
  // whole seconds.
  scheduler.deny_next("maintenance window busy", 12.4);
  BackgroundEvolutionTaskManager manager({.scheduler = &scheduler});
  auto probe = std::make_shared<Probe>();
  std::optional<std::string> id = "unset";
  run(denied(&manager, probe, &id));
  EXPECT_FALSE(id.has_value());
  EXPECT_FALSE(probe->started);
  EXPECT_EQ(manager.count_active(), 0u);
  ASSERT_EQ(scheduler.requests.size(), 1u);
  EXPECT_EQ(scheduler.requests[0].task_type, maintenance::MaintenanceTaskType::EVOLUTION);
  EXPECT_EQ(scheduler.requests[0].health_score, maintenance::AgentHealthScore{0.4});
  // The deferral line is the only one: a denied job is never registered, so there is no
  // "Scheduled" line and no outcome line.
  EXPECT_EQ(log_lines(capture), std::vector<std::string>{
                                    "INFO Evolution task 'nightly' deferred: maintenance window busy (retry after 12s)"});
}

runtime::Task<void> request_fails(BackgroundEvolutionTaskManager* manager, std::shared_ptr<Probe> probe,
                                  std::string* error) {
  try {
    // With no deny scripted, the scheduler's error is raised from request_capacity inside schedule
    // and reaches this caller, before any task is created.
    co_await manager->schedule(sleeping_job(probe, 1.0), "job", "scan");
  } catch (const std::runtime_error& e) {
    *error = e.what();
  }
  co_await settle();
}

TEST_F(BackgroundJobManagerTest, FailedCapacityRequestReachesTheCaller) {
  scheduler.fail_next_request("scheduler offline");
  BackgroundEvolutionTaskManager manager({.scheduler = &scheduler});
  auto probe = std::make_shared<Probe>();
  std::string error;
  run(request_fails(&manager, probe, &error));
  EXPECT_EQ(error, "scheduler offline");
  EXPECT_FALSE(probe->started);
  EXPECT_EQ(manager.count_active(), 0u);
  // Nothing is logged when the request itself fails; only a denial produces the "deferred" line.
  EXPECT_TRUE(log_lines(capture).empty());
}

runtime::Task<void> ticket_round_trip(BackgroundEvolutionTaskManager* manager, maintenance::MaintenanceScheduler* sched,
                                      std::shared_ptr<runtime::Event> release_gate) {
  auto probe = std::make_shared<Probe>();
  std::optional<std::string> id = co_await manager->schedule(sleeping_job(probe, 1.0), "job", "scan");
  const infra::BackgroundEvolutionTask& record = manager->_tasks.find(*id)->second;
  // The scheduler double's first grant is "ticket-1" of the EVOLUTION type, and the record keeps
  // exactly that ticket.
  EXPECT_EQ(record.ticket, (maintenance::CapacityTicket{"ticket-1", maintenance::MaintenanceTaskType::EVOLUTION}));
  runtime::TaskHandle<void> task = record.task;
  // The job sleeps for 1 s; at 2 s it has returned and its final step has removed the record, but
  // the hand-back is held by the scheduler's gate.
  co_await runtime::sleep(2.0);
  // The job returned: its record is gone and its hand-back waits.
  EXPECT_TRUE(probe->finished);
  EXPECT_EQ(manager->count_active(), 0u);
  // release_calls counts hand-backs that have begun and released lists those that have completed;
  // one call with an empty list means the hand-back is still waiting at the gate.
  EXPECT_EQ(sched->release_calls, 1);
  EXPECT_TRUE(sched->released.empty());
  EXPECT_FALSE(task.done());
  release_gate->set();
  runtime::Outcome<void> outcome = co_await outcome_of(task);
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(sched->released, sched->granted);
}

TEST_F(BackgroundJobManagerTest, GrantedTicketIsKeptAndHandedBackAfterTheRecordIsRemoved) {
  auto gate = std::make_shared<runtime::Event>();
  scheduler.hold_releases(gate);
  BackgroundEvolutionTaskManager manager({.scheduler = &scheduler});
  run(ticket_round_trip(&manager, &scheduler, gate));
  EXPECT_EQ(scheduler.released.size(), 1u);
}

runtime::Task<void> job_that_is_cancelled(std::shared_ptr<Probe> probe) {
  probe->started = true;
  co_await runtime::sleep(3600.0);
}

enum class JobEnd { returns, fails, cancelled };

runtime::Task<void> one_job(BackgroundEvolutionTaskManager* manager, JobEnd end, runtime::Outcome<void>* outcome,
                            std::string* id_out) {
  auto probe = std::make_shared<Probe>();
  // One job shape per case: it returns after 1 s, fails after 1 s with "disk full", or sleeps for
  // an hour until the test cancels it.
  runtime::Task<void> job = end == JobEnd::returns ? sleeping_job(probe, 1.0)
                            : end == JobEnd::fails ? failing_job(1.0, "disk full")
                                                   : job_that_is_cancelled(probe);
  std::optional<std::string> id = co_await manager->schedule(std::move(job), "job", "scan");
  *id_out = *id;
  runtime::TaskHandle<void> task = manager->_tasks.find(*id)->second.task;
  if (end == JobEnd::cancelled) {
    // Waiting 1 s lets the job take its permit and begin its long sleep, so the cancellation
    // reaches a running job rather than one that is still waiting for a permit.
    co_await runtime::sleep(1.0);
    task.cancel();
  }
  *outcome = co_await outcome_of(task);
}

TEST_F(BackgroundJobManagerTest, JobOutcomesAreLoggedAndPassedOnAndEveryJobCleansUp) {
  struct Case {
    const char* what;
    JobEnd end;
    std::string last_line;  // with <id> for the identifier
    std::string exc_text;
  };
  // For each kind of ending, the expected last log line and exception text. Whatever the ending,
  // the task must end the same way as the job, the record must be gone, the ticket handed back
  // once and all five permits free.
  const std::vector<Case> cases = {
      {"returns", JobEnd::returns, "DEBUG Background task <id> completed", ""},
      {"fails", JobEnd::fails, "ERROR Background task <id> failed: disk full", "RuntimeError: disk full"},
      {"cancelled while running", JobEnd::cancelled, "WARNING Background task <id> cancelled", ""},
  };
  for (const auto& c : cases) {
    support::LogCapture local;
    maintenance::MaintenanceScheduler sched;
    BackgroundEvolutionTaskManager manager({.scheduler = &sched});
    runtime::Outcome<void> outcome;
    std::string id;
    run(one_job(&manager, c.end, &outcome, &id));
    std::string expected = c.last_line;
    // Puts the job's drawn identifier in place of the "<id>" placeholder.
    expected.replace(expected.find("<id>"), 4, id);
    EXPECT_EQ(log_lines(local).back(), expected) << c.what;
    // Only the failure case carries exception text, rendered with the error's type name as
    // "RuntimeError: disk full".
    EXPECT_EQ(local.records().back().exc_text, c.exc_text) << c.what;
    EXPECT_EQ(outcome.cancelled, c.end == JobEnd::cancelled) << c.what;
    if (c.end == JobEnd::fails) {
      ASSERT_TRUE(outcome.error) << c.what;
      EXPECT_EQ(error_text(outcome.error), "disk full");
    } else {
      EXPECT_FALSE(outcome.error) << c.what;
    }
    EXPECT_EQ(manager.count_active(), 0u) << c.what;
    // released equal to granted, with exactly one entry, means the job's own ticket came back
    // once, whichever way the job ended.
    EXPECT_EQ(sched.released, sched.granted) << c.what;
    EXPECT_EQ(sched.released.size(), 1u) << c.what;
    EXPECT_EQ(manager._semaphore.value(), 5) << c.what;
  }
}

runtime::Task<void> permits_bound_the_jobs(BackgroundEvolutionTaskManager* manager,
                                           std::shared_ptr<runtime::Event> release_gate) {
  auto first = std::make_shared<Probe>();
  auto second = std::make_shared<Probe>();
  auto first_gate = std::make_shared<runtime::Event>();
  auto second_gate = std::make_shared<runtime::Event>();
  co_await manager->schedule(gated_job(first, first_gate), "first", "scan");
  co_await manager->schedule(gated_job(second, second_gate), "second", "scan");
  co_await settle();
  EXPECT_TRUE(first->started);
  // With one permit, the second job's task is waiting on the semaphore, so its body has not run.
  EXPECT_FALSE(second->started);
  // A job is registered at schedule time, not when it gets its permit, so both jobs count.
  EXPECT_EQ(manager->count_active(), 2u);  // the waiting job is registered too
  first_gate->set();
  co_await settle();
  // The first job is in its final step (its hand-back waits): the permit is
  // still held, so the second job has not started.
  EXPECT_TRUE(first->finished);
  // The first record was removed at the start of the final step, even though its permit is held
  // until the hand-back ends.
  EXPECT_EQ(manager->count_active(), 1u);
  EXPECT_FALSE(second->started);
  release_gate->set();
  co_await settle();
  EXPECT_TRUE(second->started);
  second_gate->set();
  co_await settle();
  EXPECT_EQ(manager->count_active(), 0u);
}

TEST_F(BackgroundJobManagerTest, ExtraJobsWaitUntilARunningJobFinishedItsFinalStep) {
  auto release_gate = std::make_shared<runtime::Event>();
  scheduler.hold_releases(release_gate);
  // One permit makes the order of the two jobs visible; held releases keep the first job's final
  // step open for as long as the scenario needs.
  BackgroundEvolutionTaskManager manager({.max_concurrent_background = 1, .scheduler = &scheduler});
  run(permits_bound_the_jobs(&manager, release_gate));
  // Both jobs' tickets come back once the gate has been opened.
  EXPECT_EQ(scheduler.released.size(), 2u);
}

runtime::Task<void> cancelled_in_permit_wait(BackgroundEvolutionTaskManager* manager, std::string* waiting_id,
                                             runtime::Outcome<void>* outcome, std::shared_ptr<Probe> waiting) {
  auto running = std::make_shared<Probe>();
  auto gate = std::make_shared<runtime::Event>();
  co_await manager->schedule(gated_job(running, gate), "running", "scan");
  std::optional<std::string> id = co_await manager->schedule(sleeping_job(waiting, 1.0), "waiting", "scan");
  *waiting_id = *id;
  co_await settle();
  runtime::TaskHandle<void> task = manager->_tasks.find(*id)->second.task;
  // The second job is still queued on the semaphore when it is cancelled, so the wait for a permit
  // is what gets cut short.
  task.cancel();
  *outcome = co_await outcome_of(task);
  gate->set();
  co_await settle();
}

TEST_F(BackgroundJobManagerTest, JobCancelledWhileWaitingForAPermitNeverRunsButLeavesNothingBehind) {
  BackgroundEvolutionTaskManager manager({.max_concurrent_background = 1, .scheduler = &scheduler});
  auto waiting = std::make_shared<Probe>();
  std::string id;
  runtime::Outcome<void> outcome;
  run(cancelled_in_permit_wait(&manager, &id, &outcome, waiting));
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(waiting->started);
  EXPECT_EQ(manager.count_active(), 0u);
  ASSERT_EQ(scheduler.granted.size(), 2u);
  // The cancelled job's final step runs first and hands back the second grant; the running job's
  // ticket comes back only after its gate opens. Both orders are pinned here.
  EXPECT_EQ(scheduler.released, (std::vector<maintenance::CapacityTicket>{scheduler.granted[1], scheduler.granted[0]}));
  for (const auto& line : log_lines(capture)) {
    // A job cancelled before it ran logs no outcome line at all, neither "completed" nor
    // "cancelled".
    EXPECT_EQ(line.find("Background task " + id + " "), std::string::npos) << line;
  }
}

runtime::Task<void> release_fails(BackgroundEvolutionTaskManager* manager, runtime::Outcome<void>* outcome) {
  auto probe = std::make_shared<Probe>();
  std::optional<std::string> id = co_await manager->schedule(sleeping_job(probe, 1.0), "job", "scan");
  *outcome = co_await outcome_of(manager->_tasks.find(*id)->second.task);
}

TEST_F(BackgroundJobManagerTest, FailedHandBackBecomesTheTaskOutcome) {
  // The job itself succeeds; only the hand-back of its ticket is scripted to fail.
  scheduler.fail_next_release("release refused");
  BackgroundEvolutionTaskManager manager({.scheduler = &scheduler});
  runtime::Outcome<void> outcome;
  run(release_fails(&manager, &outcome));
  ASSERT_TRUE(outcome.error);
  // The hand-back's error replaces the job's normal ending as the task's outcome, while the record
  // and the permit are still cleaned up.
  EXPECT_EQ(error_text(outcome.error), "release refused");
  EXPECT_EQ(manager.count_active(), 0u);
  EXPECT_EQ(manager._semaphore.value(), 5);
  EXPECT_EQ(scheduler.release_calls, 1);
}

runtime::Task<void> schedule_into(BackgroundEvolutionTaskManager* manager, runtime::Task<void> job,
                                  std::optional<std::string>* id) {
  *id = co_await manager->schedule(std::move(job), "late", "scan");
}

runtime::Task<void> lock_held_during_schedule(BackgroundEvolutionTaskManager* manager, std::shared_ptr<Probe> probe,
                                              double* started_at) {
  // Holding the manager's lock from outside makes schedule wait just before it registers the job.
  co_await manager->_lock.acquire();
  std::optional<std::string> id;
  auto gate = std::make_shared<runtime::Event>();
  runtime::TaskHandle<void> scheduling = runtime::spawn(schedule_into(manager, gated_job(probe, gate), &id));
  // Five simulated seconds pass while schedule waits. The job's task already exists and runs,
  // which shows that the task is created before registration.
  co_await runtime::sleep(5.0);
  // The job ran while schedule waited for the lock.
  EXPECT_TRUE(probe->started);
  EXPECT_EQ(manager->count_active(), 0u);
  manager->_lock.release();
  co_await scheduling;
  *started_at = manager->_tasks.find(*id)->second.started_at;
  gate->set();
  co_await settle();
}

TEST_F(BackgroundJobManagerTest, StartedAtIsReadOnceTheLockIsHeld) {
  BackgroundEvolutionTaskManager manager;
  auto probe = std::make_shared<Probe>();
  double started_at = 0.0;
  run(lock_held_during_schedule(&manager, probe, &started_at));
  // The stamp is read after the lock is acquired, at 5 s; it is not the time at which schedule was
  // called.
  EXPECT_EQ(started_at, kWallStart + 5.0);
  EXPECT_EQ(manager.count_active(), 0u);
}

// A schedule cancelled while it waits for the lock leaves a job that runs
// unregistered; its ticket must still go back to the scheduler.
runtime::Task<void> schedule_cancelled_at_the_lock(BackgroundEvolutionTaskManager* manager,
                                                   maintenance::MaintenanceScheduler* sched,
                                                   std::shared_ptr<Probe> probe, bool* schedule_cancelled) {
  co_await manager->_lock.acquire();
  std::optional<std::string> id;
  // The scheduling call gets its ticket and creates the job's task, then parks on the lock held by
  // the test.
  runtime::TaskHandle<void> scheduling = runtime::spawn(schedule_into(manager, sleeping_job(probe, 1.0), &id));
  co_await settle();
  // Confirms that the ticket was granted before the cancellation, so there is a ticket that must
  // come back.
  EXPECT_EQ(sched->granted.size(), 1u);
  // Cancelling the scheduling call while it waits for the lock means the job is never registered,
  // yet its task goes on.
  scheduling.cancel();
  runtime::Outcome<void> outcome = co_await outcome_of(scheduling);
  *schedule_cancelled = outcome.cancelled;
  manager->_lock.release();
  co_await runtime::sleep(2.0);
}

TEST_F(BackgroundJobManagerTest, ScheduleCancelledAtTheLockStillHandsTheTicketBack) {
  BackgroundEvolutionTaskManager manager({.scheduler = &scheduler});
  auto probe = std::make_shared<Probe>();
  bool schedule_cancelled = false;
  run(schedule_cancelled_at_the_lock(&manager, &scheduler, probe, &schedule_cancelled));
  EXPECT_TRUE(schedule_cancelled);
  // The job ended normally but unregistered; its final step had no record to remove and still
  // handed the ticket back.
  EXPECT_TRUE(probe->finished);  // the job still ran, unregistered
  EXPECT_EQ(manager.count_active(), 0u);
  EXPECT_EQ(scheduler.released, scheduler.granted);
  EXPECT_EQ(scheduler.released.size(), 1u);
}

// A cancellation that reaches a job's task in its final step must not leave
// its record in the table or its ticket unreturned.
runtime::Task<void> cancelled_in_final_step(BackgroundEvolutionTaskManager* manager,
                                            maintenance::MaintenanceScheduler* sched, bool at_lock, bool job_fails,
                                            std::shared_ptr<runtime::Event> release_gate,
                                            runtime::Outcome<void>* outcome) {
  auto probe = std::make_shared<Probe>();
  runtime::Task<void> job = job_fails ? failing_job(1.0, "disk full") : sleeping_job(probe, 1.0);
  std::optional<std::string> id = co_await manager->schedule(std::move(job), "job", "scan");
  runtime::TaskHandle<void> task = manager->_tasks.find(*id)->second.task;
  // Holding the lock makes the ended job's final step stop before it removes its record, so the
  // cancellation reaches it at that point.
  if (at_lock) co_await manager->_lock.acquire();
  co_await runtime::sleep(2.0);  // the job ended; its final step waits
  EXPECT_EQ(probe->finished, !job_fails);
  EXPECT_FALSE(task.done());
  // Here the task is in its final step: either at the lock or waiting on the held hand-back.
  task.cancel();
  if (at_lock) {
    // Give the cancellation time to reach the final step before the lock is released, so the
    // record removal and the hand-back run after it has arrived.
    co_await settle();
    manager->_lock.release();
    release_gate->set();
    *outcome = co_await outcome_of(task);
  } else {
    *outcome = co_await outcome_of(task);  // ends at once, the hand-back goes on
    EXPECT_TRUE(sched->released.empty());
    release_gate->set();
    co_await settle();
  }
}

TEST_F(BackgroundJobManagerTest, CancellationInTheFinalStepStillUnregistersAndHandsTheTicketBack) {
  struct Case {
    const char* what;
    bool at_lock;
    bool job_fails;
  };
  // The task ends cancelled even after a failed job: the cancellation that
  // reached the final step is not swallowed by the job's error.
  const std::vector<Case> cases = {
      {"job returned, cancelled at the lock", true, false},
      {"job returned, cancelled during the hand-back", false, false},
      {"job failed, cancelled at the lock", true, true},
      {"job failed, cancelled during the hand-back", false, true},
  };
  // A fresh scheduler and manager for each case, each with its own gate for the hand-back.
  for (const auto& c : cases) {
    maintenance::MaintenanceScheduler sched;
    auto release_gate = std::make_shared<runtime::Event>();
    sched.hold_releases(release_gate);
    BackgroundEvolutionTaskManager manager({.scheduler = &sched});
    runtime::Outcome<void> outcome;
    run(cancelled_in_final_step(&manager, &sched, c.at_lock, c.job_fails, release_gate, &outcome));
    EXPECT_TRUE(outcome.cancelled) << c.what;
    EXPECT_FALSE(outcome.error) << c.what;
    EXPECT_EQ(manager.count_active(), 0u) << c.what;
    EXPECT_EQ(sched.released, sched.granted) << c.what;
    EXPECT_EQ(sched.released.size(), 1u) << c.what;
    EXPECT_EQ(manager._semaphore.value(), 5) << c.what;
  }
}

// A scheduler whose hand-back ends with a cancellation of its own (it is
// no ordinary error).
class CancellingReleaseScheduler : public maintenance::MaintenanceScheduler {
 public:
  // A hand-back that ends by raising a cancellation of its own after 0.5 s. The task must end
  // cancelled rather than wait forever on it.
  runtime::Task<void> release_capacity(maintenance::CapacityTicket ticket) override {
    ++release_calls;
    co_await runtime::sleep(0.5);
    (void)ticket;
    throw runtime::CancelledError{};
  }
};

runtime::Task<void> release_cancelled(BackgroundEvolutionTaskManager* manager, runtime::Outcome<void>* outcome) {
  auto probe = std::make_shared<Probe>();
  std::optional<std::string> id = co_await manager->schedule(sleeping_job(probe, 1.0), "job", "scan");
  *outcome = co_await outcome_of(manager->_tasks.find(*id)->second.task);
}

TEST_F(BackgroundJobManagerTest, HandBackEndingInACancellationEndsTheTaskCancelledInsteadOfHanging) {
  CancellingReleaseScheduler sched;
  BackgroundEvolutionTaskManager manager({.scheduler = &sched});
  runtime::Outcome<void> outcome;
  run(release_cancelled(&manager, &outcome));
  // The cancellation raised inside the hand-back becomes the task's outcome, with the record and
  // the permit still cleaned up.
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_EQ(sched.release_calls, 1);
  EXPECT_EQ(manager.count_active(), 0u);
  EXPECT_EQ(manager._semaphore.value(), 5);
}

runtime::Task<void> replaced_record(BackgroundEvolutionTaskManager* manager, maintenance::MaintenanceScheduler* sched,
                                    Value* status, Value* later) {
  auto probe = std::make_shared<Probe>();
  auto gate = std::make_shared<runtime::Event>();
  std::optional<std::string> id = co_await manager->schedule(gated_job(probe, gate), "job", "scan");
  // Another job registered under the same identifier replaces the record.
  auto other_probe = std::make_shared<Probe>();
  // An unrelated task that ends after 0.5 s. Putting it into the job's record imitates a different
  // job that owns the same identifier.
  runtime::TaskHandle<void> other = runtime::spawn(sleeping_job(other_probe, 0.5));
  infra::BackgroundEvolutionTask& record = manager->_tasks.find(*id)->second;
  // After this the record no longer belongs to the gated job, so that job's final step must leave
  // it in place.
  record.task = other;
  record.ticket = maintenance::CapacityTicket{"other-ticket", maintenance::MaintenanceTaskType::EVOLUTION};
  gate->set();
  co_await runtime::sleep(1.0);
  EXPECT_TRUE(probe->finished);
  EXPECT_TRUE(other.done());
  *status = manager->get_status();
  co_await runtime::sleep(2.0);
  *later = manager->get_status();
  // Only the job's own granted ticket comes back; "other-ticket" came from this test and never
  // went to the scheduler.
  EXPECT_EQ(sched->released, sched->granted);  // the job's own ticket, not the other one
}

TEST_F(BackgroundJobManagerTest, FinalStepRemovesOnlyItsOwnRecord) {
  BackgroundEvolutionTaskManager manager({.scheduler = &scheduler});
  Value status;
  Value later;
  run(replaced_record(&manager, &scheduler, &status, &later));
  ASSERT_EQ(manager.count_active(), 1u);
  ASSERT_EQ(status.size(), 1u);
  // "done" reflects the task held in the record, which is the replacement, and that one ended at
  // 0.5 s.
  EXPECT_EQ(status[0]["done"], true);
  // An ended job still in the table keeps ageing.
  EXPECT_EQ(status[0]["running_time"], 1.0);
  EXPECT_EQ(later[0]["running_time"], 3.0);
  EXPECT_EQ(later[0]["done"], true);
  EXPECT_EQ(scheduler.released.size(), 1u);
}

// ---------------------------------------------------------------------------
// Observation and shutdown

runtime::Task<void> wait_all_twice(BackgroundEvolutionTaskManager* manager, Value* first, Value* second) {
  *first = co_await manager->wait_all();
  (*first)["task_ids"].push_back("mutated");
  *second = co_await manager->wait_all(5.0);
}

// No jobs are registered. Both calls return the all-zero summary at once, and the mutation of the
// first result does not show in the second.
TEST_F(BackgroundJobManagerTest, WaitAllWithNothingRegisteredReturnsTheEmptySummary) {
  BackgroundEvolutionTaskManager manager;
  Value first;
  Value second;
  run(wait_all_twice(&manager, &first, &second));
  // The exact serialisation pins the key order: total, completed, timeout, failed, task_ids.
  EXPECT_EQ(second.dump(), R"({"total":0,"completed":0,"timeout":0,"failed":0,"task_ids":[]})");
  EXPECT_TRUE(log_lines(capture).empty());
}

runtime::Task<void> cancel_after(runtime::TaskHandle<void>* task, double seconds) {
  co_await runtime::sleep(seconds);
  task->cancel();
}

runtime::Task<void> mixed_outcomes(BackgroundEvolutionTaskManager* manager, Value* summary,
                                   std::vector<std::string>* ids, double* elapsed) {
  auto probe = std::make_shared<Probe>();
  auto forever = std::make_shared<Probe>();
  ids->push_back(*co_await manager->schedule(sleeping_job(probe, 1.0), "returns", "scan"));
  ids->push_back(*co_await manager->schedule(failing_job(2.0, "boom"), "fails", "scan"));
  // This job sleeps for an hour; cancel_after cancels it at 4 s, and that ending counts as
  // completed.
  ids->push_back(*co_await manager->schedule(job_that_is_cancelled(forever), "cancelled", "scan"));
  ids->push_back(*co_await manager->schedule(own_timeout_job(3.0), "own_timeout", "scan"));
  runtime::TaskHandle<void> to_cancel = manager->_tasks.find((*ids)[2])->second.task;
  // Timeline: return at 1 s (completed), "boom" at 2 s (failed), the job's own TimeoutError at 3 s
  // (timeout), cancellation at 4 s (completed), which gives 2/1/1 well before the 30 s default.
  runtime::spawn(cancel_after(&to_cancel, 4.0));
  const double start = runtime::monotonic();
  *summary = co_await manager->wait_all();
  *elapsed = runtime::monotonic() - start;
}

TEST_F(BackgroundJobManagerTest, WaitAllCountsCompletionsCancellationsErrorsAndOwnTimeouts) {
  BackgroundEvolutionTaskManager manager;
  Value summary;
  std::vector<std::string> ids;
  double elapsed = 0.0;
  run(mixed_outcomes(&manager, &summary, &ids, &elapsed));
  Value expected = {{"total", 4}, {"completed", 2}, {"timeout", 1}, {"failed", 1}, {"task_ids", ids}};
  EXPECT_EQ(summary, expected);
  EXPECT_EQ(summary.dump(), expected.dump());  // key order too
  // wait_all returns as soon as the last awaited job ends, at 4 s, not at the deadline.
  EXPECT_EQ(elapsed, 4.0);
  const auto lines = log_lines(capture);
  ASSERT_GE(lines.size(), 5u);
  // The four schedule lines come first, so the waiting line is the fifth; the default shutdown
  // time-out prints as "30s".
  EXPECT_EQ(lines[4], "INFO Waiting for 4 background evolution task(s) (timeout=30s)...");
  EXPECT_EQ(manager.count_active(), 0u);
}

runtime::Task<void> deadline(BackgroundEvolutionTaskManager* manager, std::optional<double> timeout, Value* summary,
                             double* elapsed) {
  auto a = std::make_shared<Probe>();
  auto b = std::make_shared<Probe>();
  co_await manager->schedule(job_that_is_cancelled(a), "a", "scan");
  co_await manager->schedule(job_that_is_cancelled(b), "b", "scan");
  const double start = runtime::monotonic();
  *summary = co_await manager->wait_all(timeout);
  *elapsed = runtime::monotonic() - start;
}

TEST_F(BackgroundJobManagerTest, AbsentOrZeroTimeoutUsesTheShutdownTimeoutAndOthersAreUsedAsGiven) {
  struct Case {
    std::optional<double> timeout;
    double elapsed;
    std::string line;
  };
  // Absent and 0 both fall back to the 30 s shutdown time-out. 7.5 waits 7.5 s but prints as "8s".
  // A negative time-out passes the deadline at once and prints as given.
  const std::vector<Case> cases = {
      {std::nullopt, 30.0, "INFO Waiting for 2 background evolution task(s) (timeout=30s)..."},
      {0.0, 30.0, "INFO Waiting for 2 background evolution task(s) (timeout=30s)..."},
      {7.5, 7.5, "INFO Waiting for 2 background evolution task(s) (timeout=8s)..."},
      {-1.0, 0.0, "INFO Waiting for 2 background evolution task(s) (timeout=-1s)..."},
  };
  for (const auto& c : cases) {
    support::LogCapture local;
    BackgroundEvolutionTaskManager manager;
    Value summary;
    double elapsed = -1.0;
    run(deadline(&manager, c.timeout, &summary, &elapsed));
    EXPECT_EQ(elapsed, c.elapsed);
    // The two schedule lines come first; the third module line is the waiting line.
    EXPECT_EQ(log_lines(local).at(2), c.line);
    EXPECT_EQ(summary["total"], 2);
    // Both hour-long jobs were still running at the deadline, so both count as timeout and neither
    // as completed.
    EXPECT_EQ(summary["timeout"], 2);
    EXPECT_EQ(summary["completed"], 0);
    EXPECT_EQ(manager.count_active(), 0u);
  }
}

runtime::Task<void> schedule_later(BackgroundEvolutionTaskManager* manager, double seconds, std::shared_ptr<Probe> probe,
                                   std::string* id) {
  co_await runtime::sleep(seconds);
  *id = *co_await manager->schedule(job_that_is_cancelled(probe), "late", "scan");
}

runtime::Task<void> past_the_deadline(BackgroundEvolutionTaskManager* manager, std::vector<std::string>* ids,
                                      std::string* late_id, std::shared_ptr<Probe> never_runs,
                                      std::shared_ptr<Probe> late, Value* summary, const support::LogCapture* capture,
                                      std::vector<std::string>* wait_lines) {
  auto quick = std::make_shared<Probe>();
  auto slow_a = std::make_shared<Probe>();
  auto slow_b = std::make_shared<Probe>();
  ids->push_back(*co_await manager->schedule(sleeping_job(quick, 1.0), "quick", "scan"));
  ids->push_back(*co_await manager->schedule(job_that_is_cancelled(slow_a), "slow_a", "scan"));
  ids->push_back(*co_await manager->schedule(job_that_is_cancelled(slow_b), "slow_b", "scan"));
  ids->push_back(*co_await manager->schedule(sleeping_job(never_runs, 1.0), "waiting", "scan"));
  // The late job is scheduled at 5 s, after wait_all has taken its list of four jobs, so it is
  // never counted in the summary.
  runtime::spawn(schedule_later(manager, 5.0, late, late_id));
  const std::size_t before = log_lines(*capture).size();
  *summary = co_await manager->wait_all(10.0);
  const auto lines = log_lines(*capture);
  // Keeps only the lines logged after the four schedules: the wait itself and what followed it.
  wait_lines->assign(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
  co_await settle();
}

TEST_F(BackgroundJobManagerTest, DeadlineCancelsUnfinishedJobsAndCountsOnlyThoseAsTimedOut) {
  // Two permits: "quick" ends in time and hands its permit to "slow_b";
  // "waiting" never gets one; the late job gets the permit that a cancelled
  // job gives back, and is then cancelled by the time-out.
  BackgroundEvolutionTaskManager manager({.max_concurrent_background = 2, .scheduler = &scheduler});
  std::vector<std::string> ids;
  std::string late_id;
  auto never_runs = std::make_shared<Probe>();
  auto late = std::make_shared<Probe>();
  Value summary;
  std::vector<std::string> wait_lines;
  run(past_the_deadline(&manager, &ids, &late_id, never_runs, late, &summary, &capture, &wait_lines));
  // "quick" ended in time and counts as completed.
  Value expected = {{"total", 4}, {"completed", 1}, {"timeout", 3}, {"failed", 0}, {"task_ids", ids}};
  EXPECT_EQ(summary.dump(), expected.dump());
  // The cancelled running jobs log plain "cancelled". "waiting" never ran, so it logs nothing. The
  // late job, which was never awaited, gets the "(timeout)" warning first and then its own
  // cancellation line.
  EXPECT_EQ(wait_lines, (std::vector<std::string>{
                            "INFO Waiting for 4 background evolution task(s) (timeout=10s)...",
                            "DEBUG Background task " + ids[0] + " completed",
                            "INFO Scheduled background task: " + late_id + " (scan, 0 skills)",
                            "WARNING Background task " + ids[1] + " cancelled",
                            "WARNING Background task " + ids[2] + " cancelled",
                            "WARNING Background task " + late_id + " cancelled (timeout)",
                            "WARNING Background task " + late_id + " cancelled",
                        }));
  EXPECT_FALSE(never_runs->started);
  EXPECT_TRUE(late->started);
  EXPECT_FALSE(late->finished);
  EXPECT_EQ(manager.count_active(), 0u);
  // Five tickets come back: the four awaited jobs' tickets and the late job's.
  EXPECT_EQ(scheduler.released.size(), 5u);
}

runtime::Task<void> outcomes_at_the_deadline(BackgroundEvolutionTaskManager* manager, Value* summary,
                                             std::vector<std::string>* ids) {
  auto cancelled = std::make_shared<Probe>();
  auto past = std::make_shared<Probe>();
  ids->push_back(*co_await manager->schedule(failing_job(1.0, "boom"), "fails", "scan"));
  ids->push_back(*co_await manager->schedule(job_that_is_cancelled(cancelled), "cancelled", "scan"));
  ids->push_back(*co_await manager->schedule(own_timeout_job(3.0), "own_timeout", "scan"));
  ids->push_back(*co_await manager->schedule(job_that_is_cancelled(past), "past", "scan"));
  runtime::TaskHandle<void> to_cancel = manager->_tasks.find((*ids)[1])->second.task;
  // Timeline with a 5 s limit: "boom" at 1 s (failed), cancellation at 2 s (completed), own
  // TimeoutError at 3 s (timeout), and "past" still running at 5 s (timeout).
  runtime::spawn(cancel_after(&to_cancel, 2.0));
  *summary = co_await manager->wait_all(5.0);
}

TEST_F(BackgroundJobManagerTest, DeadlineCountsJobsThatEndedBeforeItByTheirOwnOutcome) {
  BackgroundEvolutionTaskManager manager;
  Value summary;
  std::vector<std::string> ids;
  run(outcomes_at_the_deadline(&manager, &summary, &ids));
  // Jobs that ended before the deadline keep their own outcome; only the one still running at 5 s
  // is added to timeout.
  Value expected = {{"total", 4}, {"completed", 1}, {"timeout", 2}, {"failed", 1}, {"task_ids", ids}};
  EXPECT_EQ(summary.dump(), expected.dump());
}

runtime::Task<void> nan_wait(BackgroundEvolutionTaskManager* manager, std::optional<double> timeout,
                             std::string* error, std::shared_ptr<Probe> job) {
  co_await manager->schedule(sleeping_job(job, 1.0), "job", "scan");
  try {
    co_await manager->wait_all(timeout);
  } catch (const std::invalid_argument& e) {
    *error = e.what();
  }
  co_await runtime::sleep(2.0);
}

TEST_F(BackgroundJobManagerTest, NaNTimeoutIsRejectedBeforeTheWait) {
  // NaN is checked both as a given time-out and as the fallback shutdown time-out.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double shutdown_timeout;
    std::optional<double> timeout;
  };
  const std::vector<Case> cases = {
      {"given time-out", 30.0, kNaN},
      {"shutdown time-out", kNaN, std::nullopt},
  };
  for (const auto& c : cases) {
    support::LogCapture local;
    BackgroundEvolutionTaskManager manager({.shutdown_timeout = c.shutdown_timeout});
    std::string error;
    auto job = std::make_shared<Probe>();
    run(nan_wait(&manager, c.timeout, &error, job));
    EXPECT_EQ(error, "Invalid timeout: NaN (not a number)") << c.what;
    // The rejection comes before any waiting or cancelling, so the 1 s job finishes on its own
    // during the 2 s sleep that follows.
    EXPECT_TRUE(job->finished) << c.what << ": the job runs on undisturbed";
    for (const auto& line : log_lines(local)) EXPECT_EQ(line.find("Waiting for"), std::string::npos) << line;
  }
}

runtime::Task<void> schedule_gated(BackgroundEvolutionTaskManager* manager, std::string label,
                                   std::shared_ptr<runtime::Event> gate, std::vector<std::string>* ids) {
  auto probe = std::make_shared<Probe>();
  std::optional<std::string> id = co_await manager->schedule(gated_job(probe, gate), label, "scan");
  ids->push_back(*id);
}

// Two jobs whose first draws give the same identifier, scheduled one after
// the other or both waiting for the lock at once.
runtime::Task<void> colliding_draws(BackgroundEvolutionTaskManager* manager, bool at_once,
                                    std::vector<std::string>* ids, Value* summary) {
  auto gate = std::make_shared<runtime::Event>();
  // The first two draws collide as "same_aaaaaaaa"; the third gives "same_bbbbbbbb" for the job
  // that must redraw.
  forced_uuid_bytes = {0xaa, 0xaa, 0xbb};
  if (at_once) {
    co_await manager->_lock.acquire();
    // Both schedules draw their identifiers and then park on the lock held by the test. The second
    // draw collides with an identifier that is not registered yet.
    runtime::spawn(schedule_gated(manager, "same", gate, ids));
    runtime::spawn(schedule_gated(manager, "same", gate, ids));
    co_await settle();
    manager->_lock.release();
    co_await settle();
  } else {
    // One after the other: the first job is already registered when the second draws the same
    // identifier.
    co_await schedule_gated(manager, "same", gate, ids);
    co_await schedule_gated(manager, "same", gate, ids);
  }
  EXPECT_EQ(manager->count_active(), 2u);
  gate->set();
  *summary = co_await manager->wait_all(10.0);
}

TEST_F(BackgroundJobManagerTest, IdentifierCollisionDrawsANewIdAndNeverReplacesALiveRecord) {
  const std::string collision = "WARNING Background task id same_aaaaaaaa is already in use; drawing a new one";
  const std::string first = "INFO Scheduled background task: same_aaaaaaaa (scan, 0 skills)";
  const std::string second = "INFO Scheduled background task: same_bbbbbbbb (scan, 0 skills)";
  struct Case {
    const char* what;
    bool at_once;
    std::vector<std::string> schedule_lines;
  };
  const std::vector<Case> cases = {
      {"first registered", false, {first, collision, second}},
      {"first still waiting to register", true, {collision, first, second}},
  };
  for (const auto& c : cases) {
    support::LogCapture local;
    BackgroundEvolutionTaskManager manager;
    std::vector<std::string> ids;
    Value summary;
    run(colliding_draws(&manager, c.at_once, &ids, &summary));
    // Drop any forced bytes still queued so that later draws use the real generator.
    forced_uuid_bytes.clear();
    EXPECT_EQ(ids, (std::vector<std::string>{"same_aaaaaaaa", "same_bbbbbbbb"})) << c.what;
    EXPECT_EQ(summary["total"], 2) << c.what;
    EXPECT_EQ(summary["completed"], 2) << c.what;
    EXPECT_EQ(manager.count_active(), 0u) << c.what;
    std::vector<std::string> expected = c.schedule_lines;
    expected.insert(expected.end(), {"INFO Waiting for 2 background evolution task(s) (timeout=10s)...",
                                     "DEBUG Background task same_aaaaaaaa completed",
                                     "DEBUG Background task same_bbbbbbbb completed"});
    EXPECT_EQ(log_lines(local), expected) << c.what;
  }
}

runtime::Task<void> caller_cancels_wait(BackgroundEvolutionTaskManager* manager, runtime::Outcome<void>* outcome,
                                        std::shared_ptr<Probe> job) {
  co_await manager->schedule(job_that_is_cancelled(job), "job", "scan");
  // Run the wait as its own task so that the scenario can cancel it partway through.
  runtime::TaskHandle<support::Value> waiting = runtime::spawn(manager->wait_all());
  co_await runtime::sleep(1.0);
  // Cancelling at 1 s, long before the 30 s deadline, must end the wait cancelled without going
  // through the timeout path that logs "(timeout)".
  waiting.cancel();
  std::vector<runtime::TaskHandle<support::Value>> handles;
  handles.push_back(waiting);
  auto outcomes = co_await runtime::gather_settled(std::move(handles));
  outcome->cancelled = outcomes[0].cancelled;
  outcome->error = outcomes[0].error;
  co_await settle();
}

TEST_F(BackgroundJobManagerTest, CancellingTheWaitPassesTheCancellationOnWithoutTheTimeoutLoop) {
  BackgroundEvolutionTaskManager manager;
  auto job = std::make_shared<Probe>();
  runtime::Outcome<void> outcome;
  run(caller_cancels_wait(&manager, &outcome, job));
  EXPECT_TRUE(outcome.cancelled);
  for (const auto& line : log_lines(capture)) EXPECT_EQ(line.find("(timeout)"), std::string::npos) << line;
}

runtime::Task<void> progress_and_status(BackgroundEvolutionTaskManager* manager, Value* status, Value* later,
                                        std::vector<std::string>* ids) {
  auto gate = std::make_shared<runtime::Event>();
  auto a = std::make_shared<Probe>();
  auto b = std::make_shared<Probe>();
  std::vector<std::string> skill_ids = {"s1"};
  ids->push_back(*co_await manager->schedule(gated_job(a, gate), "a", "manual", skill_ids));
  // Job "b" is scheduled 1.5 s after "a", so at any moment its running_time is 1.5 s less than
  // that of "a".
  co_await runtime::sleep(1.5);
  ids->push_back(*co_await manager->schedule(gated_job(b, gate), "b", "scan"));
  co_await manager->update_progress((*ids)[0], "step 1/3");
  co_await manager->update_progress((*ids)[0], "step 2/3");
  // An identifier that was never registered is ignored without an error.
  co_await manager->update_progress("never_registered", "ignored");
  co_await runtime::sleep(2.5);
  *status = manager->get_status();
  co_await runtime::sleep(1.0);
  *later = manager->get_status();
  gate->set();
  co_await settle();
  // Both jobs have ended and been removed, so this update is ignored, like an unknown identifier.
  co_await manager->update_progress((*ids)[0], "after the end");
}

TEST_F(BackgroundJobManagerTest, StatusShowsEveryRegisteredJobWithItsLatestProgress) {
  BackgroundEvolutionTaskManager manager;
  Value status;
  Value later;
  std::vector<std::string> ids;
  run(progress_and_status(&manager, &status, &later, &ids));
  // At 4 s, "a" shows the latest of its two progress texts and "b" shows null progress and an
  // empty skill list, in registration order.
  Value expected = Value::array(
      {Value{{"task_id", ids[0]}, {"label", "a"}, {"trigger_type", "manual"}, {"skill_ids", {"s1"}},
             {"running_time", 4.0}, {"progress", "step 2/3"}, {"done", false}},
       Value{{"task_id", ids[1]}, {"label", "b"}, {"trigger_type", "scan"}, {"skill_ids", Value::array()},
             {"running_time", 2.5}, {"progress", nullptr}, {"done", false}}});
  EXPECT_EQ(status.dump(), expected.dump());
  // One more second later, both running times have grown by 1.0: 4.0 becomes 5.0 and 2.5 becomes
  // 3.5.
  EXPECT_EQ(later[0]["running_time"], 5.0);
  EXPECT_EQ(later[1]["running_time"], 3.5);
  EXPECT_EQ(manager.count_active(), 0u);
  // With every job ended and removed, the status is an empty array, not null.
  EXPECT_EQ(manager.get_status(), Value::array());
}

}  // namespace
