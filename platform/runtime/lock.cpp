// Lock: owner flag plus a FIFO of waiters; release hands over directly.
#include "runtime/lock.hpp"

#include <stdexcept>

#include "runtime/detail/wait_queue.hpp"

namespace runtime {
namespace detail {
struct LockState {
  bool locked = false;
  WaitQueue waiters;

  void release() {
    if (!locked) throw std::runtime_error("Lock is not acquired.");
    // The first live waiter becomes the owner; the lock stays locked.
    if (!waiters.wake_first()) locked = false;
  }
};
}  // namespace detail

namespace {
Task<void> acquire_lock(std::shared_ptr<detail::LockState> state) {
  if (!state->locked && !state->waiters.has_live()) {
    state->locked = true;
    co_return;
  }
  // A waiter handed the lock and cancelled before it resumed passes it on.
  auto pass_on = [state] { state->release(); };
  detail::QueueAwaiter handed(state->waiters, std::move(pass_on));
  co_await handed;
}

Task<LockGuard> scoped_lock(std::shared_ptr<detail::LockState> state) {
  co_await acquire_lock(state);
  co_return LockGuard(state);
}
}  // namespace

LockGuard& LockGuard::operator=(LockGuard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

LockGuard::~LockGuard() { release(); }

void LockGuard::release() {
  if (auto s = std::move(state_)) {
    if (s->locked) s->release();
  }
}

Lock::Lock() : state_(std::make_shared<detail::LockState>()) {}
Lock::~Lock() = default;

Task<void> Lock::acquire() { return acquire_lock(state_); }
void Lock::release() { state_->release(); }
bool Lock::locked() const { return state_->locked; }
Task<LockGuard> Lock::scoped() { return scoped_lock(state_); }

}  // namespace runtime
