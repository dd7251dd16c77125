// gather_settled's waiting part: one countdown over the children.
#include "runtime/gather.hpp"

namespace runtime::detail {

namespace {
struct Countdown {
  std::size_t remaining = 0;
};
}  // namespace

GatherAwaiter::GatherAwaiter(std::vector<std::shared_ptr<TaskStateBase>> children)
    : children_(std::move(children)) {}

bool GatherAwaiter::await_ready() const noexcept {
  for (const auto& c : children_) {
    if (!c->done) return false;
  }
  return true;
}

void GatherAwaiter::await_suspend(std::coroutine_handle<> h) {
  begin(h);
  auto countdown = std::make_shared<Countdown>();
  for (const auto& c : children_) {
    if (!c->done) ++countdown->remaining;
  }
  for (const auto& c : children_) {
    if (c->done) continue;
    c->done_callbacks.push_back([countdown, n = node()] {
      if (--countdown->remaining == 0) n->wake();
    });
  }
  deliver_pending();
}

void GatherAwaiter::on_cancel() {
  // A cancel can come back here while the children are being cancelled: a
  // child that (directly or not) awaits this gathering task passes it on to
  // us. The children are being cancelled already, so it returns at once
  // instead of recursing without end.
  if (cancelling_) return;
  cancelling_ = true;
  cancel_requested_ = true;
  for (const auto& c : children_) c->cancel();
  cancelling_ = false;
}

void GatherAwaiter::await_resume() {
  if (cancel_requested_ || late_cancelled()) throw CancelledError{};
}

}  // namespace runtime::detail
