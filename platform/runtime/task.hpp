// Task<T>: the runtime's coroutine type.
//
// A Task is lazy: its body does not run until it is awaited (or handed to
// spawn / run_until_complete). Awaiting a task runs it at once; if it ends
// without suspending, the awaiter goes on without suspending (a coroutine
// that never suspends completes inline, with no hop through the loop's ready
// queue and no stack growth over a loop of such awaits); if it suspended, it
// resumes the awaiter by symmetric transfer when it ends. A directly awaited
// task runs as part of its awaiter's task: same cancellation, same context
// variables.
//
// COMPILER NOTE (g++ 12): an aggregate or lambda object created inside the
// same full-expression as a co_await (e.g. `co_await f(Options{...})` or
// `co_await to_thread([name] {...})`) is destroyed twice. Create such
// objects (or the task) in a statement of their own, then co_await.
// Likewise, a co_await in an if-condition followed by a co_await statement in
// its branch (`if (co_await a()) co_await b();`) loses the continuation: read
// the condition into a variable first (`bool ok = co_await a(); if (ok) ...`).
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace runtime {

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      // Started inline and still inside its awaiter's await_suspend: return
      // there, which then continues the awaiter without suspending it.
      if (h.promise().starting) return std::noop_coroutine();
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  // True while the awaiter runs the body's first leg from await_suspend.
  bool starting = false;
};

template <class T>
struct Promise : PromiseBase {
  Task<T> get_return_object() noexcept;
  void return_value(T v) { value.emplace(std::move(v)); }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
  std::optional<T> value;
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// A lazy coroutine producing T (move-only).
// Awaiting it runs the body; the result is returned, an exception (including
// CancelledError) is rethrown in the awaiter.
// REQUIRES: awaited at most once; not empty (moved-from) when awaited.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Task() noexcept = default;
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // True while the task holds a coroutine.
  bool valid() const noexcept { return static_cast<bool>(handle_); }

  struct Awaiter {
    std::coroutine_handle<promise_type> handle;
    bool await_ready() const noexcept { return !handle || handle.done(); }
    // Runs the body up to its first suspension. A body that completes there
    // returns here and the awaiter goes on without suspending: a transfer to
    // the body and back on each await would nest one native frame per await
    // wherever the compiler makes no tail call (unoptimised and sanitizer
    // builds), so a long loop of inline awaits would overflow the stack. A
    // body that suspended resumes its awaiter by symmetric transfer when it
    // ends.
    bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
      auto& promise = handle.promise();
      promise.continuation = awaiting;
      promise.starting = true;
      handle.resume();
      promise.starting = false;
      return !handle.done();
    }
    T await_resume() {
      if (!handle) throw std::logic_error("awaiting an empty Task");
      return handle.promise().take();
    }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }
  Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }

 private:
  std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace runtime
