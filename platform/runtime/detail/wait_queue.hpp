// A FIFO of wait nodes whose dead entries (cancelled or destroyed waiters)
// are skipped. Private to runtime/*.cpp.
#pragma once

#include <deque>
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

// Awaiter that queues in a WaitQueue and is woken by a hand-off.
class QueueAwaiter : public Waiter {
 public:
  explicit QueueAwaiter(WaitQueue& queue) : queue_(&queue) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    begin(h);
    queue_->push(node());
    deliver_pending();
  }
  void await_resume() const { throw_if_cancelled(); }

 private:
  WaitQueue* queue_;
};

}  // namespace runtime::detail
