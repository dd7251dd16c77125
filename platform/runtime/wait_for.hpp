// wait_for: wait for a task with a time limit.
#pragma once

#include <memory>
#include <utility>

#include "runtime/event_loop.hpp"

namespace runtime {

namespace detail {

// Waits until the child ended. On expiry it cancels the child and goes on
// waiting for its end. Cancelling the waiter cancels the child, waits for its
// end, then throws CancelledError. Returns true when the time ran out.
class TimeoutAwaiter : public Waiter {
 public:
  TimeoutAwaiter(std::shared_ptr<TaskStateBase> child, double seconds);
  ~TimeoutAwaiter();
  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> h);
  void on_cancel() override;
  bool await_resume();

 private:
  struct Shared {
    bool expired = false;
  };
  std::shared_ptr<TaskStateBase> child_;
  double seconds_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<TimerCallback> timer_;
  bool cancel_requested_ = false;
};

}  // namespace detail

// Waits for the spawned task behind `handle` at most `seconds` (<= 0: expires
// at once unless the task already ended; infinite: no time limit). On expiry
// the task is cancelled and awaited; if it ended cancelled, TimeoutError is
// thrown; if it still ended with a result or another error, that is returned
// / rethrown. If the waiting task is cancelled, the awaited task is cancelled
// and awaited too, then CancelledError is thrown. Once the wait is over its
// timer no longer holds the task.
// Throws std::invalid_argument("Invalid timeout: NaN (not a number)") for
// NaN, leaving the task alone.
template <class T>
Task<T> wait_for(TaskHandle<T> handle, double seconds) {
  detail::reject_nan(seconds, "timeout");
  bool expired = co_await detail::TimeoutAwaiter(handle.state(), seconds);
  if (expired && handle.cancelled()) throw TimeoutError();
  co_return co_await handle;
}

// As above for a task, which is spawned first (it starts with a copy of the
// caller's context variables); a NaN time-out is rejected before that.
template <class T>
Task<T> wait_for(Task<T> task, double seconds) {
  detail::reject_nan(seconds, "timeout");
  co_return co_await wait_for(spawn(std::move(task)), seconds);
}

}  // namespace runtime
