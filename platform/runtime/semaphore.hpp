// Semaphore: a counting semaphore for tasks.
#pragma once

#include <memory>

#include "runtime/task.hpp"

namespace runtime {

namespace detail {
struct SemaphoreState;
}

// Holds one permit until destroyed or released (move-only).
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();
  // Returns the permit now (once).
  void release();
  bool owns_permit() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Waiters are served in arrival order; a release hands its permit straight
// to the first waiter. Cancel-safe: a task cancelled while waiting leaves the
// queue and no permit is taken or lost; one handed a permit but cancelled
// before it resumed passes the permit on and raises CancelledError.
// REQUIRES: used on the loop thread.
class Semaphore {
 public:
  // Throws std::invalid_argument("Semaphore initial value must be >= 0")
  // when n < 0.
  explicit Semaphore(int n = 1);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a permit. Does not suspend when one is free and nobody waits;
  // otherwise waits in line. Throws CancelledError if cancelled while waiting.
  Task<void> acquire();
  // Returns a permit: to the first waiter if any, else to the count.
  void release();
  // acquire() and a permit that is returned on destruction.
  Task<SemaphorePermit> scoped();
  // Free permits.
  int value() const;
  // True when acquire() would wait.
  bool locked() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace runtime
