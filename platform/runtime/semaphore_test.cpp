/*
 * Tests the task semaphore on a paused-clock loop: serving waiters in arrival order, taking a free
 * permit without suspending, and keeping the permit count right when a queued waiter is cancelled,
 * or one already handed a permit. Each scenario spawns contenders, lets them queue with sleep,
 * then releases or cancels, and the TEST checks the shared log and value().
 */
#include "runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"

namespace runtime {
namespace {

using Log = std::vector<std::string>;

TEST(RuntimeSemaphore, NegativeCountIsInvalidArgument) {
  try {
    Semaphore s(-1);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Semaphore initial value must be >= 0");
  }
}

Task<void> hold_permit(Semaphore* sem, Log* log, std::string name, double seconds) {
  auto permit = co_await sem->scoped();
  log->push_back(name + " in");
  co_await sleep(seconds);
  log->push_back(name + " out");
}

// All three are spawned before any runs, so with one permit a enters and b, c queue in that order;
// the expected log shows b's shorter hold does not let it jump ahead.
Task<void> three_contenders(Semaphore* sem, Log* log) {
  std::vector<TaskHandle<void>> hs;
  hs.push_back(spawn(hold_permit(sem, log, "a", 3)));
  hs.push_back(spawn(hold_permit(sem, log, "b", 1)));
  hs.push_back(spawn(hold_permit(sem, log, "c", 2)));
  for (auto& h : hs) co_await h;
}

TEST(RuntimeSemaphore, ServesWaitersInArrivalOrder) {
  EventLoop loop(Clock::paused);
  Semaphore sem(1);
  Log log;
  loop.run_until_complete(three_contenders(&sem, &log));
  EXPECT_EQ(log, (Log{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_EQ(sem.value(), 1);
}

Task<void> mark(bool* flag) {
  *flag = true;
  co_return;
}

// The spawned mark can run only if acquire suspends, so other_ran read right after the acquire
// tells whether it did. With 2 permits, value() is 1 after the acquire.
Task<bool> acquire_free_does_not_suspend(Semaphore* sem) {
  bool other_ran = false;
  auto h = spawn(mark(&other_ran));
  co_await sem->acquire();
  bool suspended = other_ran;
  EXPECT_EQ(sem->value(), 1);
  sem->release();
  co_await h;
  co_return suspended;
}

TEST(RuntimeSemaphore, FreePermitIsTakenWithoutSuspending) {
  EventLoop loop(Clock::paused);
  Semaphore sem(2);
  EXPECT_FALSE(loop.run_until_complete(acquire_free_does_not_suspend(&sem)));
  EXPECT_EQ(sem.value(), 2);
}

Task<void> waiter(Semaphore* sem, Log* log, std::string name) {
  try {
    auto permit = co_await sem->scoped();
    log->push_back(name + " got permit");
    co_await sleep(1);
  } catch (const CancelledError&) {
    log->push_back(name + " cancelled");
    throw;
  }
}

// While the scenario holds the only permit, b and c queue. Cancelling b leaves value() at 0, and
// the release must reach c, whose permit returns when it ends.
Task<void> cancel_queued_waiter(Semaphore* sem, Log* log) {
  co_await sem->acquire();
  auto b = spawn(waiter(sem, log, "b"));
  auto c = spawn(waiter(sem, log, "c"));
  co_await sleep(1);  // both queued
  b.cancel();
  co_await sleep(1);
  EXPECT_TRUE(b.cancelled());
  EXPECT_EQ(sem->value(), 0);
  sem->release();  // goes to c, not to the cancelled b
  co_await c;
  EXPECT_EQ(sem->value(), 1);
}

TEST(RuntimeSemaphore, CancelledWaiterDoesNotLeakOrStealPermit) {
  EventLoop loop(Clock::paused);
  Semaphore sem(1);
  Log log;
  loop.run_until_complete(cancel_queued_waiter(&sem, &log));
  EXPECT_EQ(log, (Log{"b cancelled", "c got permit"}));
  EXPECT_EQ(sem.value(), 1);
}

// c is spawned a second after b, so b is first in line. The release hands the permit to b, but the
// cancel lands before b resumes, so b raises and the permit goes on to c.
Task<void> cancel_right_after_handoff(Semaphore* sem, Log* log) {
  co_await sem->acquire();
  auto b = spawn(waiter(sem, log, "b"));
  co_await sleep(1);
  auto c = spawn(waiter(sem, log, "c"));
  co_await sleep(0);
  sem->release();  // handed to b, which has not resumed yet
  b.cancel();      // raised at b's acquire; the permit goes on to c
  co_await c;
  EXPECT_TRUE(b.done());
  EXPECT_TRUE(b.cancelled());
  EXPECT_EQ(sem->value(), 1);
}

TEST(RuntimeSemaphore, WaiterCancelledAfterHandOffPassesThePermitOn) {
  EventLoop loop(Clock::paused);
  Semaphore sem(1);
  Log log;
  loop.run_until_complete(cancel_right_after_handoff(&sem, &log));
  EXPECT_EQ(log, (Log{"b cancelled", "c got permit"}));
  EXPECT_EQ(sem.value(), 1);
}

Task<void> hand_off_and_end(Semaphore* sem, Log* log) {
  co_await sem->acquire();
  spawn(waiter(sem, log, "b"));
  spawn(waiter(sem, log, "c"));
  co_await sleep(0);
  sem->release();  // handed to b, which never resumes: the loop ends first
}

// value() is 0 while the loop lives because the permit sits with suspended b; after the loop is
// destroyed, nothing was logged and value() is back to 1.
TEST(RuntimeSemaphore, PermitHandedToWaiterIsReturnedWhenTheLoopIsDestroyedFirst) {
  Semaphore sem(1);
  Log log;
  {
    EventLoop loop(Clock::paused);
    loop.run_until_complete(hand_off_and_end(&sem, &log));
    EXPECT_EQ(sem.value(), 0);
  }
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(sem.value(), 1);
}

}  // namespace
}  // namespace runtime
