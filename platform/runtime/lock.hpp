// Lock: a mutual exclusion lock for tasks.
#pragma once

#include <memory>

#include "runtime/task.hpp"

namespace runtime {

namespace detail {
struct LockState;
}

// Owns the lock until destroyed or released (move-only).
class LockGuard {
 public:
  LockGuard() = default;
  explicit LockGuard(std::shared_ptr<detail::LockState> state) : state_(std::move(state)) {}
  LockGuard(LockGuard&& other) noexcept = default;
  LockGuard& operator=(LockGuard&& other) noexcept;
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard();
  // Releases now (once).
  void release();
  bool owns_lock() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::LockState> state_;
};

// Waiters are served in arrival order; release hands the lock straight to
// the first waiter (no barging). Cancel-safe: a task cancelled while waiting
// leaves the queue without the lock; one handed the lock but cancelled
// before it resumed passes the lock on and raises CancelledError.
// REQUIRES: used on the loop thread.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Takes the lock. Does not suspend when the lock is free and nobody waits;
  // otherwise waits in line. Throws CancelledError if cancelled while waiting.
  Task<void> acquire();
  // Releases the lock, handing it to the first waiter if any.
  // Throws std::runtime_error("Lock is not acquired.") when not locked.
  void release();
  bool locked() const;
  // acquire() and a guard that releases on destruction.
  Task<LockGuard> scoped();

 private:
  std::shared_ptr<detail::LockState> state_;
};

}  // namespace runtime
