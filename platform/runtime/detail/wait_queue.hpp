// A FIFO of wait nodes whose dead entries (cancelled or destroyed waiters)
// are skipped. Private to runtime/*.cpp.
#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>

#include "runtime/detail/core.hpp"

namespace runtime::detail {

class WaitQueue {
 public:
  void push(std::shared_ptr<WaitNode> node) { nodes_.push_back(std::move(node)); }
  // True when a live waiter is queued.
  bool has_live() {
    drop_dead();
    return !nodes_.empty();
  }
  // Wakes the first live waiter; false when there is none.
  bool wake_first() {
    drop_dead();
    if (nodes_.empty()) return false;
    auto node = std::move(nodes_.front());
    nodes_.pop_front();
    node->wake();
    return true;
  }
  void wake_all() {
    auto nodes = std::move(nodes_);
    nodes_.clear();
    for (auto& n : nodes) n->wake();
  }

 private:
  void drop_dead() {
    while (!nodes_.empty() && !nodes_.front()->live) nodes_.pop_front();
  }
  std::deque<std::shared_ptr<WaitNode>> nodes_;
};

// Awaiter that queues in a WaitQueue and is woken by a hand-off. When the
// waiter was handed what it waited for (a lock, a permit) and a cancel
// arrived before it resumed, `pass_on` gives it to the next in line and the
// waiter raises CancelledError, so nothing is kept or lost. The same happens
// when the waiting frame is destroyed (loop teardown) after the hand-off but
// before it resumed.
class QueueAwaiter : public Waiter {
 public:
  explicit QueueAwaiter(WaitQueue& queue, std::function<void()> pass_on = {})
      : queue_(&queue), pass_on_(std::move(pass_on)) {}
  QueueAwaiter(QueueAwaiter&&) = default;  // only moved before suspension
  ~QueueAwaiter() {
    const auto& n = node();
    if (n && !n->live && !n->cancelled && !resumed_ && pass_on_) {
      try {
        pass_on_();
      } catch (const std::exception&) {
        // Nothing to pass on (the lock was released by someone else).
      }
    }
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    begin(h);
    queue_->push(node());
    deliver_pending();
  }
  void await_resume() {
    resumed_ = true;
    if (late_cancelled() && pass_on_) pass_on_();
    throw_if_cancelled();
  }

 private:
  WaitQueue* queue_;
  std::function<void()> pass_on_;
  bool resumed_ = false;
};

}  // namespace runtime::detail
