// Background evolution jobs: admission, the wrapped job of each task, status,
// progress and the bounded wait at shutdown. See background_job_manager.hpp
// for the contract.
#include "orvo_agent_harness/agent/skills/evolution/infra/background_job_manager.hpp"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/errors.hpp"
#include "runtime/event.hpp"
#include "runtime/gather.hpp"
#include "runtime/wait_for.hpp"
#include "support/hash.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::skills::evolution::infra {
namespace {

namespace maintenance = runtime::maintenance;
namespace rt = ::runtime;

constexpr std::string_view LOGGER_NAME = "orvo_agent_harness.agent.skills.evolution.infra.background_job_manager";

// Hex digits of a fresh UUID that follow the label in a task identifier.
constexpr std::size_t TASK_ID_SUFFIX_LENGTH = 8;
// Extra seconds the jobs get after the shutdown time-out cancelled them.
constexpr double GRACE_TIMEOUT = 2.0;

support::Logger& logger() { return support::get_logger(LOGGER_NAME); }

support::Value summary(std::size_t total, std::size_t completed, std::size_t timeout, std::size_t failed,
                       const std::vector<std::string>& task_ids) {
  support::Value result = support::Value::object();
  result["total"] = total;
  result["completed"] = completed;
  result["timeout"] = timeout;
  result["failed"] = failed;
  result["task_ids"] = task_ids;
  return result;
}

// The hand-back of one ticket, run as a task of its own so that a
// cancellation of the job's task cannot cut it short.
struct HandBack {
  rt::Event done;
  std::exception_ptr error;
};

rt::Task<void> hand_back(maintenance::MaintenanceScheduler* scheduler, maintenance::CapacityTicket ticket,
                         std::shared_ptr<HandBack> state) {
  try {
    rt::Task<void> release = scheduler->release_capacity(std::move(ticket));
    co_await std::move(release);
  } catch (const std::exception&) {
    state->error = std::current_exception();
  } catch (...) {
    // Not an ordinary error (a cancellation raised by the scheduler, say):
    // the job's task must still wake and end with it, so record it, wake
    // the waiter, and let it end this task too.
    state->error = std::current_exception();
    state->done.set();
    throw;
  }
  state->done.set();
}

std::string new_task_id(const std::string& label) {
  return label + "_" + support::uuid4_hex().substr(0, TASK_ID_SUFFIX_LENGTH);
}

// Keeps a drawn task identifier out of other schedules' reach from before
// its task starts until its record is registered (or the schedule that drew
// it was cancelled).
class IdReservation {
 public:
  IdReservation(std::unordered_set<std::string>& ids, std::string id) : ids_(ids), id_(std::move(id)) {
    ids_.insert(id_);
  }
  ~IdReservation() { ids_.erase(id_); }
  IdReservation(const IdReservation&) = delete;
  IdReservation& operator=(const IdReservation&) = delete;

 private:
  std::unordered_set<std::string>& ids_;
  std::string id_;
};

// Sets `ended` once every job of `handles` has ended, whatever the outcome.
rt::Task<void> set_when_all_ended(std::vector<rt::TaskHandle<void>> handles, std::shared_ptr<rt::Event> ended) {
  co_await rt::gather_settled(std::move(handles));
  ended->set();
}

// True when `error` is a TimeoutError. Rethrows what is not an ordinary error.
bool is_timeout(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const rt::TimeoutError&) {
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

BackgroundEvolutionTaskManager::BackgroundEvolutionTaskManager(BackgroundEvolutionTaskManagerOptions options)
    : _shutdown_timeout(options.shutdown_timeout),
      _semaphore(options.max_concurrent_background),
      _scheduler(options.scheduler) {}

rt::Task<std::optional<std::string>> BackgroundEvolutionTaskManager::schedule(
    rt::Task<void> coro, std::string label, std::string trigger_type,
    std::optional<std::vector<std::string>> skill_ids, std::optional<maintenance::AgentHealthScore> health_score) {
  std::vector<std::string> ids = skill_ids ? std::move(*skill_ids) : std::vector<std::string>{};
  std::optional<maintenance::CapacityTicket> ticket;

  if (_scheduler != nullptr) {
    rt::Task<maintenance::CapacityResult> request =
        _scheduler->request_capacity(maintenance::MaintenanceTaskType::EVOLUTION, health_score);
    maintenance::CapacityResult result = co_await std::move(request);
    if (const auto* denial = std::get_if<maintenance::CapacityDenial>(&result)) {
      logger().info("Evolution task '%s' deferred: %s (retry after %.0fs)", label, denial->reason,
                    denial->retry_after_seconds);
      co_return std::nullopt;
    }
    ticket = std::get<maintenance::CapacityTicket>(std::move(result));
  }

  // An identifier that no registered job holds, nor any job that another
  // schedule has started but not registered yet: a new job never replaces a
  // live record. The identifier stays reserved until it is registered here.
  std::string task_id = new_task_id(label);
  while (_tasks.count(task_id) != 0 || _unregistered_ids.contains(task_id)) {
    logger().warning("Background task id %s is already in use; drawing a new one", task_id);
    task_id = new_task_id(label);
  }
  IdReservation reservation(_unregistered_ids, task_id);
  auto self = std::make_shared<rt::TaskHandle<void>>();
  rt::Task<void> wrapped = _wrapped(std::move(coro), task_id, ticket, self);
  rt::TaskHandle<void> handle = rt::spawn(std::move(wrapped), task_id);
  *self = handle;

  {
    rt::LockGuard guard = co_await _lock.scoped();
    BackgroundEvolutionTask record{
        .task_id = task_id,
        .task = handle,
        .label = label,
        .trigger_type = trigger_type,
        .skill_ids = ids,
        .started_at = rt::wall_time(),
        .progress = std::nullopt,
        .ticket = ticket,
    };
    _tasks.emplace(task_id, std::move(record));
  }

  logger().info("Scheduled background task: %s (%s, %d skills)", task_id, trigger_type, ids.size());
  co_return task_id;
}

rt::Task<void> BackgroundEvolutionTaskManager::_wrapped(rt::Task<void> coro, std::string task_id,
                                                        std::optional<maintenance::CapacityTicket> ticket,
                                                        std::shared_ptr<rt::TaskHandle<void>> self) {
  rt::SemaphorePermit permit;
  bool cancelled = false;
  std::exception_ptr failure;  // the job's own error

  try {
    permit = co_await _semaphore.scoped();
  } catch (const rt::CancelledError&) {
    cancelled = true;  // the job never starts; the final step still runs
  }

  if (!cancelled) {
    try {
      co_await std::move(coro);
      logger().debug("Background task %s completed", task_id);
    } catch (const rt::CancelledError&) {
      logger().warning("Background task %s cancelled", task_id);
      cancelled = true;
    } catch (const std::exception& error) {
      logger().log_exc(support::Level::error, std::current_exception(), "Background task %s failed: %s", task_id,
                       std::string(error.what()));
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();  // another abnormal end: passed on below, without a message
    }
  }

  // Final step. It runs to its end even when the task is cancelled meanwhile
  // (the cancellation is passed on afterwards), so the record never outlives
  // its job and the ticket is never lost.
  bool cancelled_late = false;
  for (;;) {
    try {
      co_await _lock.acquire();
      break;
    } catch (const rt::CancelledError&) {
      cancelled_late = true;
    }
  }
  // Only this job's own record: one registered later under the same
  // identifier belongs to another job.
  if (auto found = _tasks.find(task_id); found != _tasks.end() && found->second.task.state() == self->state()) {
    _tasks.erase(found);
  }
  _lock.release();

  // This job's own ticket, also when its record was never registered.
  std::exception_ptr release_failure;
  if (ticket && _scheduler != nullptr) {
    auto state = std::make_shared<HandBack>();
    rt::Task<void> release = hand_back(_scheduler, std::move(*ticket), state);
    rt::spawn(std::move(release), task_id + ".release_capacity");
    try {
      co_await state->done.wait();
      release_failure = state->error;
    } catch (const rt::CancelledError&) {
      cancelled_late = true;  // the hand-back goes on in its own task
    }
  }

  permit.release();
  // A cancellation that reached the final step ends the task cancelled,
  // whatever the job's own outcome was; the cleanup above still ran.
  if (cancelled_late) throw rt::CancelledError{};
  if (release_failure) std::rethrow_exception(release_failure);
  if (failure) std::rethrow_exception(failure);
  if (cancelled) throw rt::CancelledError{};
}

rt::Task<support::Value> BackgroundEvolutionTaskManager::wait_all(std::optional<double> timeout) {
  const double effective = (timeout && *timeout != 0.0) ? *timeout : _shutdown_timeout;
  // A deadline at NaN never comes (and on a paused clock it would hold back
  // every later timer), so it is refused before anything is looked at.
  if (std::isnan(effective)) throw std::invalid_argument("Invalid timeout: NaN (not a number)");

  std::vector<rt::TaskHandle<void>> handles;
  std::vector<std::string> task_ids;
  {
    rt::LockGuard guard = co_await _lock.scoped();
    if (_tasks.empty()) {
      const std::vector<std::string> none;
      co_return summary(0, 0, 0, 0, none);
    }
    for (const auto& [task_id, record] : _tasks) {
      handles.push_back(record.task);
      task_ids.push_back(task_id);
    }
  }

  logger().info("Waiting for %d background evolution task(s) (timeout=%.0fs)...", handles.size(), effective);

  // The combined wait. Its deadline ends only the wait, not the jobs, so the
  // jobs still running at the deadline are known before any is cancelled:
  // only those count as timed out, the others by how they ended.
  auto all_ended = std::make_shared<rt::Event>();
  rt::Task<void> watch = set_when_all_ended(handles, all_ended);
  rt::spawn(std::move(watch));
  bool timed_out = false;
  bool cancelled = false;
  try {
    rt::Task<void> ended = all_ended->wait();
    co_await rt::wait_for(std::move(ended), effective);
  } catch (const rt::TimeoutError&) {
    timed_out = true;
  } catch (const rt::CancelledError&) {
    cancelled = true;
  }
  std::vector<bool> overdue(handles.size(), false);
  if (timed_out || cancelled) {
    // Cancel what still runs and wait for it to end, as a cancelled combined
    // wait does; a cancellation of the caller then passes on.
    for (std::size_t i = 0; i < handles.size(); ++i) {
      if (handles[i].done()) continue;
      overdue[i] = true;
      handles[i].cancel();
    }
    rt::Task<std::vector<rt::Outcome<void>>> ending = rt::gather_settled(handles);
    co_await std::move(ending);
    if (cancelled) throw rt::CancelledError{};
  }

  if (timed_out) {
    {
      rt::LockGuard guard = co_await _lock.scoped();
      std::vector<std::pair<std::string, rt::TaskHandle<void>>> current;
      for (const auto& [task_id, record] : _tasks) current.emplace_back(task_id, record.task);
      for (auto& [task_id, task] : current) {
        if (task.done()) continue;
        task.cancel();
        logger().warning("Background task %s cancelled (timeout)", task_id);
      }
    }
    try {
      rt::Task<std::vector<rt::Outcome<void>>> grace = rt::gather_settled(handles);
      co_await rt::wait_for(std::move(grace), GRACE_TIMEOUT);
    } catch (const rt::TimeoutError&) {
      // The grace period ran out; the outcomes are read below either way.
    }
  }

  // Every awaited job has ended by now: gathering them only reads outcomes.
  rt::Task<std::vector<rt::Outcome<void>>> gathered = rt::gather_settled(handles);
  const std::vector<rt::Outcome<void>> outcomes = co_await std::move(gathered);
  std::size_t completed = 0;
  std::size_t timeouts = 0;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (overdue[i]) {
      ++timeouts;
    } else if (!outcomes[i].error) {
      ++completed;
    } else if (is_timeout(outcomes[i].error)) {
      ++timeouts;
    } else {
      ++failed;
    }
  }
  co_return summary(handles.size(), completed, timeouts, failed, task_ids);
}

support::Value BackgroundEvolutionTaskManager::get_status() const {
  support::Value entries = support::Value::array();
  for (const auto& [task_id, record] : _tasks) {
    support::Value entry = support::Value::object();
    entry["task_id"] = task_id;
    entry["label"] = record.label;
    entry["trigger_type"] = record.trigger_type;
    entry["skill_ids"] = record.skill_ids;
    entry["running_time"] = rt::wall_time() - record.started_at;
    entry["progress"] = record.progress ? support::Value(*record.progress) : support::Value(nullptr);
    entry["done"] = record.task.done();
    entries.push_back(std::move(entry));
  }
  return entries;
}

rt::Task<void> BackgroundEvolutionTaskManager::update_progress(std::string task_id, std::string progress) {
  rt::LockGuard guard = co_await _lock.scoped();
  if (auto found = _tasks.find(task_id); found != _tasks.end()) found->second.progress = std::move(progress);
}

std::size_t BackgroundEvolutionTaskManager::count_active() const { return _tasks.size(); }

}  // namespace orvo_agent_harness::agent::skills::evolution::infra
