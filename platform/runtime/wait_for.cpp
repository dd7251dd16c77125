// wait_for's waiting part: the child's end or the timer, whichever first.
#include "runtime/wait_for.hpp"

namespace runtime::detail {

TimeoutAwaiter::TimeoutAwaiter(std::shared_ptr<TaskStateBase> child, double seconds)
    : child_(std::move(child)), seconds_(seconds) {}

TimeoutAwaiter::~TimeoutAwaiter() {
  if (timer_) timer_->cancel();
}

bool TimeoutAwaiter::await_ready() const noexcept { return child_->done; }

// The child's done callback wakes the node however the child ends. A timeout of zero or less marks
// expiry and cancels the child at once instead of arming a timer.
void TimeoutAwaiter::await_suspend(std::coroutine_handle<> h) {
  begin(h);
  child_->done_callbacks.push_back([n = node()] { n->wake(); });
  if (seconds_ <= 0) {
    shared_->expired = true;
    child_->cancel();
  } else {
    timer_ = call_later(node()->task->loop, seconds_, [shared = shared_, child = child_] {
      shared->expired = true;
      child->cancel();
    });
  }
  deliver_pending();
}

void TimeoutAwaiter::on_cancel() {
  cancel_requested_ = true;
  if (timer_) timer_->cancel();
  child_->cancel();
}

// expired is set before the child is cancelled, so it tells whether the timeout ended it; the
// awaiter's own cancellation wins and throws instead.
bool TimeoutAwaiter::await_resume() {
  if (timer_) timer_->cancel();
  if (cancel_requested_ || late_cancelled()) throw CancelledError{};
  return shared_->expired;
}

}  // namespace runtime::detail
