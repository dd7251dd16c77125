// Event: a flag and the queue of its waiters.
#include "runtime/event.hpp"

#include "runtime/detail/wait_queue.hpp"

namespace runtime {
namespace detail {
// Shared between the Event and every pending wait, so a wait holding it keeps the flag and the
// queue alive after the Event is destroyed.
struct EventState {
  bool flag = false;
  WaitQueue waiters;
};
}  // namespace detail

namespace {
// The flag is checked once, when the wait starts; once queued, the task resumes only through
// wake_all in set(), even if clear() runs meanwhile.
Task<void> wait_event(std::shared_ptr<detail::EventState> state) {
  if (state->flag) co_return;
  co_await detail::QueueAwaiter(state->waiters);
}
}  // namespace

Event::Event() : state_(std::make_shared<detail::EventState>()) {}
Event::~Event() = default;

void Event::set() {
  if (state_->flag) return;
  state_->flag = true;
  state_->waiters.wake_all();
}

void Event::clear() { state_->flag = false; }

bool Event::is_set() const { return state_->flag; }

Task<void> Event::wait() { return wait_event(state_); }

}  // namespace runtime
