// Event: a flag tasks can wait for.
#pragma once

#include <memory>

#include "runtime/task.hpp"

namespace runtime {

namespace detail {
struct EventState;
}

// Starts clear. set() wakes every waiter (in arrival order); waiting on a set
// event does not suspend. The state is shared with pending waits, so the
// Event may be destroyed while tasks still wait on it (they stay asleep).
// REQUIRES: used on the loop thread.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the flag and wakes all waiters.
  void set();
  // Clears the flag; later waits suspend again.
  void clear();
  bool is_set() const;
  // Suspends until the flag is set. Throws CancelledError when the waiting
  // task is cancelled.
  Task<void> wait();

 private:
  std::shared_ptr<detail::EventState> state_;
};

}  // namespace runtime
