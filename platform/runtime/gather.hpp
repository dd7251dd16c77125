// gather_settled: run several tasks and collect every outcome.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/event_loop.hpp"

namespace runtime {

// The outcome of one gathered task: exactly one of value (absent for void),
// error, or cancelled.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
  bool cancelled = false;
  bool ok() const { return !error && !cancelled; }
};

template <>
struct Outcome<void> {
  std::exception_ptr error;
  bool cancelled = false;
  bool ok() const { return !error && !cancelled; }
};

namespace detail {

// Waits until every child ended. Cancelling the waiter cancels every
// unfinished child, waits for all of them, then throws CancelledError. A
// cancel that reaches the waiter while it is cancelling its children (through
// a child that awaits the gathering task) returns at once.
class GatherAwaiter : public Waiter {
 public:
  explicit GatherAwaiter(std::vector<std::shared_ptr<TaskStateBase>> children);
  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> h);
  void on_cancel() override;
  void await_resume();

 private:
  std::vector<std::shared_ptr<TaskStateBase>> children_;
  bool cancel_requested_ = false;
  bool cancelling_ = false;  // on_cancel is cancelling the children now
};

template <class T>
Outcome<T> outcome_of(const TaskState<T>& state) {
  Outcome<T> out;
  if (state.cancelled) {
    out.cancelled = true;
  } else if (state.error) {
    out.error = state.error;
  } else if constexpr (!std::is_void_v<T>) {
    if constexpr (std::is_copy_constructible_v<T>) {
      out.value = *state.value;
    } else {
      out.value = std::move(const_cast<TaskState<T>&>(state).value);
    }
  }
  return out;
}

}  // namespace detail

// Waits for every task of `handles` to end and returns their outcomes in the
// given order. One task's error does not touch the others. If the gathering
// task is cancelled, every unfinished task is cancelled, and CancelledError
// is thrown only after all of them have ended.
template <class T>
Task<std::vector<Outcome<T>>> gather_settled(std::vector<TaskHandle<T>> handles) {
  std::vector<std::shared_ptr<detail::TaskStateBase>> children;
  children.reserve(handles.size());
  for (const auto& h : handles) children.push_back(h.state());
  co_await detail::GatherAwaiter(std::move(children));
  std::vector<Outcome<T>> outcomes;
  outcomes.reserve(handles.size());
  for (const auto& h : handles) outcomes.push_back(detail::outcome_of(*h.state()));
  co_return outcomes;
}

// Spawns each task (in order; each starts with a copy of the caller's
// context) and gathers them as above.
template <class T>
Task<std::vector<Outcome<T>>> gather_settled(std::vector<Task<T>> tasks) {
  std::vector<TaskHandle<T>> handles;
  handles.reserve(tasks.size());
  for (auto& t : tasks) handles.push_back(spawn(std::move(t)));
  co_return co_await gather_settled(std::move(handles));
}

}  // namespace runtime
