// Callback<Args...>: a callable that is either plain or asynchronous.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"

namespace runtime {

namespace detail {
template <class... Args>
Task<void> call_plain(std::function<void(Args...)> fn, Args... args) {
  fn(std::move(args)...);
  co_return;
}
}  // namespace detail

// Holds a plain std::function<void(Args...)> or an async
// std::function<Task<void>(Args...)>, or nothing (the default).
// A callable returning Task<void> is taken as async; any other callable as
// plain (its return value is ignored).
template <class... Args>
class Callback {
 public:
  using Plain = std::function<void(Args...)>;
  using Async = std::function<Task<void>(Args...)>;

  Callback() = default;
  Callback(std::nullptr_t) {}
  Callback(Plain plain) : plain_(std::move(plain)) {}
  Callback(Async async) : async_(std::move(async)) {}
  template <class F>
    requires(std::is_invocable_v<F&, Args...> && !std::is_same_v<std::decay_t<F>, Callback> &&
             !std::is_same_v<std::decay_t<F>, Plain> && !std::is_same_v<std::decay_t<F>, Async>)
  Callback(F f) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, Args...>, Task<void>>) {
      async_ = Async(std::move(f));
    } else {
      plain_ = Plain(std::move(f));
    }
  }

  explicit operator bool() const { return static_cast<bool>(plain_) || static_cast<bool>(async_); }
  bool is_async() const { return static_cast<bool>(async_); }

  // A task that, when awaited, calls the plain kind or awaits the async kind
  // (the callable is copied into the task). Exceptions propagate.
  // Throws std::bad_function_call (when awaited) if empty.
  Task<void> operator()(Args... args) const {
    if (async_) return async_(std::move(args)...);
    return detail::call_plain<Args...>(plain_, std::move(args)...);
  }

 private:
  Plain plain_;
  Async async_;
};

}  // namespace runtime
