// to_thread: run a blocking function on a worker thread.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/detail/core.hpp"
#include "runtime/errors.hpp"
#include "runtime/task.hpp"

namespace runtime {

namespace detail {

template <class F>
struct ThreadJob {
  using R = std::invoke_result_t<F>;
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

  explicit ThreadJob(F f) : fn(std::move(f)) {}

  // On the worker.
  void run() {
    ScopedThreadContext scope(context);
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        result.emplace(true);
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  // On the loop thread, once the job ended.
  void complete() {
    if (auto n = waiter.lock()) n->wake();
  }

  F fn;
  std::shared_ptr<Context> context;
  std::weak_ptr<WaitNode> waiter;
  std::optional<Stored> result;
  std::exception_ptr error;
};

// Awaits a worker job. Cancelling the awaiter resumes it at once with
// CancelledError; the job runs on to its end and its result is dropped.
template <class F>
class ThreadJobAwaiter : public Waiter {
 public:
  using R = std::invoke_result_t<F>;
  explicit ThreadJobAwaiter(F fn) : job_(std::make_shared<ThreadJob<F>>(std::move(fn))) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    begin(h);
    LoopImpl* loop = node()->task->loop;
    job_->context = copy_current_context();
    job_->waiter = node();
    auto port = begin_job(loop);
    submit_to_worker(loop, [job = job_, port]() mutable {
      job->run();
      // The completion takes the worker's reference, so the job (fn, its
      // result, its error) is released on the loop thread, never here while
      // the loop may still use what the job handed back.
      port->post([job = std::move(job)] { job->complete(); });
    });
    deliver_pending();
  }
  R await_resume() {
    throw_if_cancelled();
    if (job_->error) std::rethrow_exception(job_->error);
    if constexpr (!std::is_void_v<R>) return std::move(*job_->result);
  }

 private:
  std::shared_ptr<ThreadJob<F>> job_;
};

}  // namespace detail

// Runs fn() on a pool thread and resumes the caller on the loop thread with
// its result, or rethrows what fn threw. fn sees a copy of the caller's
// context variables. While the job runs, a paused loop does not advance time.
// If the awaiting task is cancelled, it resumes at once with CancelledError
// and abandons the result; the job still runs to its end and never touches
// the awaiter's frame. Everything fn captures must stay valid until fn ends.
// fn, its result and its error are destroyed on the loop thread (on the
// worker only when the loop is gone).
// REQUIRES: awaited inside a task of a running loop.
template <class F>
auto to_thread(F fn) -> Task<std::invoke_result_t<F>> {
  co_return co_await detail::ThreadJobAwaiter<F>(std::move(fn));
}

}  // namespace runtime
