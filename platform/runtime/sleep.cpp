// sleep: a timer on the loop, or one trip through the ready queue.
#include "runtime/sleep.hpp"

#include "runtime/detail/core.hpp"
#include "runtime/errors.hpp"

namespace runtime {

namespace {

class SleepAwaiter : public detail::Waiter {
 public:
  explicit SleepAwaiter(double seconds) : seconds_(seconds) {}
  // Cancels a timer that is still armed when the awaiter is destroyed before it fires.
  ~SleepAwaiter() {
    if (timer_) timer_->cancel();
  }
  bool await_ready() const noexcept { return false; }
  // A delay of zero or less requeues the task through its node on the ready queue; a positive one
  // arms a loop timer that wakes the node. deliver_pending is called only after the wake path is
  // set up.
  void await_suspend(std::coroutine_handle<> h) {
    begin(h);
    auto& task = *node()->task;
    if (seconds_ <= 0) {
      detail::schedule(task.loop, node()->task, h, node());
    } else {
      timer_ = detail::call_later(task.loop, seconds_, [n = node()] { n->wake(); });
    }
    deliver_pending();
  }
  void on_cancel() override {
    if (timer_) timer_->cancel();
    Waiter::on_cancel();
  }
  void await_resume() const { throw_if_cancelled(); }

 private:
  double seconds_;
  std::shared_ptr<detail::TimerCallback> timer_;
};

}  // namespace

Task<void> sleep(double seconds) {
  detail::reject_nan(seconds, "delay");
  co_await SleepAwaiter(seconds);
}

}  // namespace runtime
