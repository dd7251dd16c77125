// Semaphore: a permit count plus a FIFO of waiters; release hands over
// directly.
#include "runtime/semaphore.hpp"

#include <stdexcept>

#include "runtime/detail/wait_queue.hpp"

namespace runtime {
namespace detail {
struct SemaphoreState {
  int value = 0;
  WaitQueue waiters;

  void release() {
    // The first live waiter takes the permit; otherwise it goes back.
    if (!waiters.wake_first()) ++value;
  }
};
}  // namespace detail

namespace {
Task<void> acquire_permit(std::shared_ptr<detail::SemaphoreState> state) {
  if (state->value > 0 && !state->waiters.has_live()) {
    --state->value;
    co_return;
  }
  // A waiter handed a permit and cancelled before it resumed passes it on.
  auto pass_on = [state] { state->release(); };
  detail::QueueAwaiter handed(state->waiters, std::move(pass_on));
  co_await handed;
}

Task<SemaphorePermit> scoped_permit(std::shared_ptr<detail::SemaphoreState> state) {
  co_await acquire_permit(state);
  co_return SemaphorePermit(state);
}
}  // namespace

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (auto s = std::move(state_)) s->release();
}

Semaphore::Semaphore(int n) {
  if (n < 0) throw std::invalid_argument("Semaphore initial value must be >= 0");
  state_ = std::make_shared<detail::SemaphoreState>();
  state_->value = n;
}
Semaphore::~Semaphore() = default;

Task<void> Semaphore::acquire() { return acquire_permit(state_); }
void Semaphore::release() { state_->release(); }
Task<SemaphorePermit> Semaphore::scoped() { return scoped_permit(state_); }
int Semaphore::value() const { return state_->value; }
bool Semaphore::locked() const { return state_->value == 0; }

}  // namespace runtime
