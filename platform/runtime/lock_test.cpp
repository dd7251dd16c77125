/*
 * Exercises Lock and Event on a paused clock, using critical sections that log entry, exit and
 * cancellation. The Lock tests cover arrival-order service with a cancelled waiter leaving the
 * line, hand-off to a waiter cancelled before it resumes, and taking a free lock without
 * suspending. They also cover releasing an unlocked lock and teardown when either the lock or the
 * loop is destroyed first. The last test checks that setting an Event wakes every waiter in order.
 */
#include "runtime/lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"

namespace runtime {
namespace {

using Log = std::vector<std::string>;

Task<void> critical(Lock* lock, Log* log, std::string name, double seconds) {
  try {
    // The guard releases the lock when this scope ends, including when CancelledError leaves it.
    auto guard = co_await lock->scoped();
    log->push_back(name + " in");
    co_await sleep(seconds);
    log->push_back(name + " out");
  } catch (const CancelledError&) {
    log->push_back(name + " cancelled");
    throw;
  }
}

Task<void> contenders(Lock* lock, Log* log) {
  auto a = spawn(critical(lock, log, "a", 3));
  auto b = spawn(critical(lock, log, "b", 1));
  auto c = spawn(critical(lock, log, "c", 1));
  auto d = spawn(critical(lock, log, "d", 1));
  co_await sleep(1);
  EXPECT_TRUE(lock->locked());
  // At t = 1, a holds the lock and b, c and d are queued. c's cancel is logged right away, while a
  // is still inside.
  c.cancel();  // queued: leaves the line without the lock
  co_await a;
  co_await b;
  co_await d;
  EXPECT_TRUE(c.cancelled());
  EXPECT_FALSE(lock->locked());
}

TEST(RuntimeLock, ServesWaitersInArrivalOrderAndSkipsCancelledOnes) {
  EventLoop loop(Clock::paused);
  Lock lock;
  Log log;
  loop.run_until_complete(contenders(&lock, &log));
  // b takes the lock when a leaves at t = 3, and d takes it at t = 4, with c skipped.
  EXPECT_EQ(log, (Log{"a in", "c cancelled", "a out", "b in", "b out", "d in", "d out"}));
}

Task<void> cancel_right_after_handoff(Lock* lock, Log* log) {
  co_await lock->acquire();
  auto b = spawn(critical(lock, log, "b", 1));
  auto c = spawn(critical(lock, log, "c", 1));
  // The yield lets b and c queue behind the lock this task holds.
  co_await sleep(0);
  lock->release();  // handed to b, which has not resumed yet
  b.cancel();       // raised at b's acquire; the lock goes on to c
  co_await c;
  EXPECT_TRUE(b.cancelled());
  EXPECT_FALSE(lock->locked());
}

TEST(RuntimeLock, WaiterCancelledAfterHandOffPassesTheLockOn) {
  EventLoop loop(Clock::paused);
  Lock lock;
  Log log;
  loop.run_until_complete(cancel_right_after_handoff(&lock, &log));
  EXPECT_EQ(log, (Log{"b cancelled", "c in", "c out"}));
}

Task<void> mark(bool* flag) {
  *flag = true;
  co_return;
}

Task<bool> free_lock_fast_path(Lock* lock) {
  bool other_ran = false;
  auto h = spawn(mark(&other_ran));
  co_await lock->acquire();
  // mark runs only once this task suspends. A false flag therefore shows that acquire on a free
  // lock did not suspend.
  bool suspended = other_ran;
  EXPECT_TRUE(lock->locked());
  lock->release();
  co_await h;
  co_return suspended;
}

TEST(RuntimeLock, FreeLockIsTakenWithoutSuspending) {
  EventLoop loop(Clock::paused);
  Lock lock;
  EXPECT_FALSE(loop.run_until_complete(free_lock_fast_path(&lock)));
  EXPECT_FALSE(lock.locked());
}

TEST(RuntimeLock, ReleasingUnlockedLockThrows) {
  Lock lock;
  try {
    lock.release();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Lock is not acquired.");
  }
}

Task<void> start_holder_and_waiter(Lock* lock, Log* log) {
  // The holder takes the lock for 100 s and the waiter queues behind it. Both are still pending
  // when the run ends at t = 1.
  spawn(critical(lock, log, "holder", 100));
  spawn(critical(lock, log, "waiter", 1));
  co_await sleep(1);
}

TEST(RuntimeLock, LoopDestroyedAfterLockWithHolderAndWaiterPending) {
  Log log;
  EventLoop loop(Clock::paused);
  {
    Lock lock;
    loop.run_until_complete(start_holder_and_waiter(&lock, &log));
    EXPECT_TRUE(lock.locked());
  }
  // The lock is gone; the loop's teardown unwinds both tasks (the holder's
  // guard releases into the shared lock state) without touching freed memory.
  EXPECT_EQ(log, (Log{"holder in"}));
}

Task<void> hand_off_and_end(Lock* lock, Log* log) {
  co_await lock->acquire();
  spawn(critical(lock, log, "waiter", 1));
  co_await sleep(0);
  lock->release();  // handed to the waiter, which never resumes: the loop ends first
}

TEST(RuntimeLock, LockHandedToWaiterIsFreedWhenTheLoopIsDestroyedFirst) {
  Lock lock;
  Log log;
  {
    EventLoop loop(Clock::paused);
    loop.run_until_complete(hand_off_and_end(&lock, &log));
    EXPECT_TRUE(lock.locked());
  }
  // The waiter never entered its critical section.
  EXPECT_TRUE(log.empty());
  // When the loop's teardown destroyed the waiter that had been handed the lock, the lock ended up
  // free.
  EXPECT_FALSE(lock.locked());
}

Task<void> event_waiter(Event* event, Log* log, std::string name) {
  co_await event->wait();
  log->push_back(name);
}

Task<void> event_round(Event* event, Log* log) {
  auto a = spawn(event_waiter(event, log, "a"));
  auto b = spawn(event_waiter(event, log, "b"));
  co_await sleep(1);
  // Neither waiter runs before the Event is set.
  EXPECT_TRUE(log->empty());
  event->set();
  EXPECT_TRUE(event->is_set());
  co_await a;
  co_await b;
  co_await event->wait();  // set: no suspension
  event->clear();
  EXPECT_FALSE(event->is_set());
}

TEST(RuntimeEvent, SetWakesAllWaitersInOrder) {
  EventLoop loop(Clock::paused);
  Event event;
  Log log;
  loop.run_until_complete(event_round(&event, &log));
  EXPECT_EQ(log, (Log{"a", "b"}));
}

}  // namespace
}  // namespace runtime
