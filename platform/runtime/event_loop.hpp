// The event loop, spawned tasks and their handles.
//
// One loop runs on one thread: a FIFO ready queue, a timer heap and a
// thread-safe inbox through which worker jobs (to_thread) hand back their
// results. Tasks run until they suspend; only the loop resumes them.
//
// Time: Clock::real follows the steady clock. Clock::paused is a test clock:
// whenever nothing is ready and no worker job is pending, time jumps to the
// next timer, so a 3600 s sleep returns at once and timers keep their order.
//
// Cancellation: handle.cancel() reaches the task at its current suspension
// point (sleep, lock, semaphore, event, awaited handle, worker job, gather),
// which resumes and throws CancelledError. That holds too when the wait has
// just completed and the task is queued to resume from it: a lock or permit
// handed to it is passed on to the next waiter. A request made while the task
// runs, or before its first step, is delivered at its next suspension, so a
// task cancelled before it starts still enters its body and runs its cleanup.
// Operations that do not suspend (a free lock, a set event, a finished
// handle) do not deliver it; when the body returns with the request still
// undelivered, the task ends cancelled (its result is dropped). Cancelling a task that awaits a handle,
// a gather or a wait_for cancels what it awaits and ends after that ended.
// A task that catches CancelledError, awaits its cleanup and returns, ends
// normally.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/detail/core.hpp"
#include "runtime/errors.hpp"
#include "runtime/task.hpp"

namespace runtime {

enum class Clock { real, paused };

template <class T>
class TaskHandle;

// An event loop. The first loop created on a thread becomes that thread's
// current loop until it is destroyed (so clocks follow it and spawn queues on
// it); run_until_complete makes it current while it runs.
// GUARANTEES: tasks still pending when the loop is destroyed are destroyed
// (their frames unwound, nothing resumed; a lock or permit handed to one of
// them is passed on); worker jobs still running finish on their thread and
// their results are dropped.
class EventLoop {
 public:
  explicit EventLoop(Clock clock = Clock::real);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs `task` as a task of this loop, together with every other ready
  // task, until it ends; returns its result or rethrows its error
  // (CancelledError if it was cancelled). May be called repeatedly; tasks
  // left pending stay queued for the next call.
  // Throws std::runtime_error when a loop is already running on this thread,
  // or "Event loop stopped before Future completed." when the task can never
  // end (nothing ready, no timer, no worker job).
  template <class T>
  T run_until_complete(Task<T> task);

  // The loop current on this thread, or null.
  static EventLoop* current();

  Clock clock() const;
  // The loop's monotonic time in seconds.
  double time() const;

  detail::LoopImpl* impl() const { return impl_.get(); }

 private:
  void run_until_done(detail::TaskStateBase& main);
  std::unique_ptr<detail::LoopImpl> impl_;
};

namespace detail {

template <class T>
struct TaskState : TaskStateBase {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Stored> value;

  // The outcome for an awaiter: the value, the error, or CancelledError.
  T result() const {
    if (cancelled) throw CancelledError{};
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) {
      if constexpr (std::is_copy_constructible_v<T>) {
        return *value;
      } else {
        return std::move(const_cast<std::optional<Stored>&>(value)).value();
      }
    }
  }
};

// Coroutine that owns a spawned task's body and records its outcome.
struct Driver {
  struct promise_type {
    Driver get_return_object() noexcept { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
Driver drive(TaskState<T>* state, Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value.emplace(true);
    } else {
      state->value.emplace(co_await std::move(task));
    }
    // A cancel request that met no suspension before the body returned
    // still ends the task as cancelled, as the host's tasks do.
    if (state->must_cancel) {
      state->must_cancel = false;
      state->value.reset();
      state->cancelled = true;
    }
  } catch (const CancelledError&) {
    state->cancelled = true;
  } catch (...) {
    state->error = std::current_exception();
  }
  state->finish();
}

template <class T>
std::shared_ptr<TaskState<T>> spawn_on(LoopImpl* loop, Task<T> task, std::string name) {
  auto state = std::make_shared<TaskState<T>>();
  state->name = name.empty() ? next_task_name() : std::move(name);
  state->context = copy_current_context();
  state->frame = drive<T>(state.get(), std::move(task)).handle;
  start_task(loop, state);
  return state;
}

// Awaits a spawned task's end. Cancelling the awaiter cancels the awaited
// task and still waits for its end, then throws CancelledError.
template <class T>
class HandleAwaiter : public Waiter {
 public:
  explicit HandleAwaiter(std::shared_ptr<TaskState<T>> child) : child_(std::move(child)) {}
  bool await_ready() const noexcept { return child_->done; }
  void await_suspend(std::coroutine_handle<> h) {
    begin(h);
    child_->done_callbacks.push_back([n = node()] { n->wake(); });
    deliver_pending();
  }
  void on_cancel() override {
    cancel_requested_ = true;
    child_->cancel();
  }
  T await_resume() {
    if (cancel_requested_ || late_cancelled()) throw CancelledError{};
    return child_->result();
  }

 private:
  std::shared_ptr<TaskState<T>> child_;
  bool cancel_requested_ = false;
};

}  // namespace detail

// Handle of a spawned task (copyable; copies share the task).
// `co_await handle` returns the task's result, rethrows its error, or throws
// CancelledError when it was cancelled; awaiting a finished task does not
// suspend. Cancelling the awaiting task cancels the awaited one too and waits
// for its end before throwing CancelledError.
template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  const std::string& name() const { return state_->name; }
  // True once the task ended (result, error or cancelled).
  bool done() const { return state_->done; }
  // True when the task ended by CancelledError.
  bool cancelled() const { return state_->done && state_->cancelled; }
  // Requests cancellation (see event_loop.hpp). False when already done.
  // REQUIRES: called on the loop thread.
  bool cancel() { return state_->cancel(); }
  bool valid() const { return static_cast<bool>(state_); }

  detail::HandleAwaiter<T> operator co_await() const { return detail::HandleAwaiter<T>(state_); }

  const std::shared_ptr<detail::TaskState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Queues `task` on the current loop as a new task and returns its handle. The
// body does not run before the spawner suspends (or the loop gets control).
// The task starts with a copy of the spawner's context variables. An empty
// name becomes "Task-N".
// Throws std::runtime_error("no running event loop") without a current loop.
template <class T>
TaskHandle<T> spawn(Task<T> task, std::string name = {}) {
  return TaskHandle<T>(detail::spawn_on(detail::require_loop(), std::move(task), std::move(name)));
}

template <class T>
T EventLoop::run_until_complete(Task<T> task) {
  auto state = detail::spawn_on(impl_.get(), std::move(task), {});
  run_until_done(*state);
  return state->result();
}

}  // namespace runtime
