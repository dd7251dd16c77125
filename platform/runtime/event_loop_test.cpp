/*
 * Exercises the event loop by driving one coroutine per test through run_until_complete, almost
 * always on a paused clock. Helper coroutines append strings to a shared Log, so each expected Log
 * pins down the exact order in which spawned tasks run, cancellation is raised, cleanup runs and
 * timers fire. spawn needs a current loop, so every spawn happens inside a coroutine the loop is
 * already running. Later tests reject NaN delays, refuse to jump to an infinite time, and check
 * that dead timer entries release what they hold and are compacted away.
 */
#include "runtime/event_loop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/event.hpp"
#include "runtime/sleep.hpp"
#include "runtime/testing/cancel.hpp"
#include "runtime/wait_for.hpp"

namespace runtime {
namespace {

using Log = std::vector<std::string>;

Task<void> record(Log* log, std::string text) {
  log->push_back(text);
  co_return;
}

Task<void> spawn_then_check(Log* log) {
  // spawn only queues the child, so right after it the handle already carries the given name but
  // is not done.
  auto h = spawn(record(log, "child"), "worker-1");
  EXPECT_EQ(h.name(), "worker-1");
  EXPECT_FALSE(h.done());
  log->push_back("parent before suspending");
  // The sleep(0) yield is the parent's first suspension, and the queued child runs there. That
  // yields the logged order "parent before suspending", "child", "parent after yield".
  co_await sleep(0);
  log->push_back("parent after yield");
  EXPECT_TRUE(h.done());
}

TEST(RuntimeEventLoop, SpawnQueuesAndDoesNotRun) {
  // On a paused clock the loop jumps straight to the next timer deadline instead of waiting. Long
  // sleeps finish at once, and monotonic() differences come out exact, as long_sleep shows with
  // 3600.
  EventLoop loop(Clock::paused);
  Log log;
  loop.run_until_complete(spawn_then_check(&log));
  EXPECT_EQ(log, (Log{"parent before suspending", "child", "parent after yield"}));
}

Task<void> noop() { co_return; }

Task<std::string> default_name_of_spawned() {
  auto h = spawn(noop());
  // The task must be awaited before its name is read, so the returned name is the one the loop
  // gave the finished task.
  co_await h;
  co_return h.name();
}

TEST(RuntimeEventLoop, UnnamedTaskGetsTaskNumberName) {
  EventLoop loop(Clock::paused);
  std::string name = loop.run_until_complete(default_name_of_spawned());
  // rfind at position 0 is a starts-with test. The remainder after the five characters "Task-"
  // must parse as a positive number.
  ASSERT_EQ(name.rfind("Task-", 0), 0u) << name;
  EXPECT_GT(std::stoi(name.substr(5)), 0);
}

Task<void> sleeper(Log* log, std::string name, double seconds) {
  co_await sleep(seconds);
  log->push_back(name);
}

Task<void> cleanup_after_cancel(Log* log) {
  log->push_back("body entered");
  try {
    co_await sleep(10);
    log->push_back("sleep finished");
  } catch (const CancelledError&) {
    log->push_back("cancelled");
    // The rethrow makes the task end as cancelled. Swallowing it would let the task end normally,
    // as catches_cancel_and_cleans_up does.
    throw;
  }
}

Task<void> wait_for_event(Log* log, Event* event) {
  try {
    co_await event->wait();
  } catch (const CancelledError&) {
    log->push_back("cancelled at event");
    throw;
  }
}

Task<void> await_handle(Log* log, TaskHandle<void> other) {
  try {
    co_await other;
  } catch (const CancelledError&) {
    log->push_back("cancelled at handle");
    throw;
  }
}

// Cancel before the first step: the body is entered and its cleanup runs.
Task<void> cancel_before_start(Log* log) {
  // The child is still only queued here. The cancel below takes effect when its body reaches its
  // first suspension, the sleep, so "body entered" is logged before "cancelled".
  auto h = spawn(cleanup_after_cancel(log));
  h.cancel();
  try {
    // Awaiting a handle whose task ended cancelled raises CancelledError in the awaiter as well.
    co_await h;
  } catch (const CancelledError&) {
    log->push_back("awaiter saw CancelledError");
  }
  EXPECT_TRUE(h.done());
  EXPECT_TRUE(h.cancelled());
}

TEST(RuntimeEventLoop, CancelBeforeFirstStepEntersBodyAndRunsCleanup) {
  EventLoop loop(Clock::paused);
  Log log;
  loop.run_until_complete(cancel_before_start(&log));
  EXPECT_EQ(log, (Log{"body entered", "cancelled", "awaiter saw CancelledError"}));
}

Task<void> cancel_at_suspension_points(Log* log) {
  Event never;
  auto at_sleep = spawn(cleanup_after_cancel(log));
  auto at_event = spawn(wait_for_event(log, &never));
  auto target = spawn(wait_for_event(log, &never));
  // at_handle suspends on target. Cancelling at_handle passes the cancel on to target, which is
  // why target also ends cancelled.
  auto at_handle = spawn(await_handle(log, target));
  // The sleep(1) lets all four children reach their suspension points before any cancel is issued.
  co_await sleep(1);
  EXPECT_FALSE(at_sleep.done());
  at_sleep.cancel();
  at_event.cancel();
  at_handle.cancel();  // also cancels `target`
  // These yields give the cancelled tasks turns to resume, raise and finish, including target,
  // whose cancel comes through at_handle.
  co_await sleep(0);
  co_await sleep(0);
  co_await sleep(0);
  for (auto* h : {&at_sleep, &at_event, &target, &at_handle}) {
    EXPECT_TRUE(h->done());
    EXPECT_TRUE(h->cancelled());
  }
}

TEST(RuntimeEventLoop, CancelReachesTaskAtSleepEventAndAwaitedHandle) {
  EventLoop loop(Clock::paused);
  Log log;
  loop.run_until_complete(cancel_at_suspension_points(&log));
  // The second "cancelled at event" comes from target, which was cancelled only through
  // at_handle's await.
  EXPECT_EQ(log, (Log{"body entered", "cancelled", "cancelled at event", "cancelled at event",
                      "cancelled at handle"}));
}

Task<int> catches_cancel_and_cleans_up(Log* log) {
  bool was_cancelled = false;
  try {
    co_await sleep(100);
  } catch (const CancelledError&) {
    was_cancelled = true;
  }
  if (was_cancelled) {
    // The cancel was delivered once, at the first sleep, so this cleanup sleep runs its full 5
    // seconds without interruption.
    co_await sleep(5);  // awaited cleanup
    log->push_back("cleanup done");
  }
  co_return 7;
}

Task<void> cancel_then_await(Log* log) {
  auto h = spawn(catches_cancel_and_cleans_up(log));
  co_await sleep(1);
  double t0 = monotonic();
  h.cancel();
  // The child caught the cancel and returned 7 normally. The awaiter therefore gets the value,
  // cancelled() stays false, and exactly the 5 s of cleanup elapse on the paused clock.
  int v = co_await h;
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(h.cancelled());
  EXPECT_DOUBLE_EQ(monotonic() - t0, 5.0);
}

TEST(RuntimeEventLoop, TaskMayCatchCancellationAwaitCleanupAndEndNormally) {
  EventLoop loop(Clock::paused);
  Log log;
  loop.run_until_complete(cancel_then_await(&log));
  EXPECT_EQ(log, (Log{"cleanup done"}));
}

Task<void> cancel_while_running(Log* log, TaskHandle<void>* me) {
  // Cancelling itself does not stop the running body. It goes on to the log line and receives
  // CancelledError only at the next suspension, the sleep below.
  me->cancel();
  log->push_back("still running after cancel");
  try {
    co_await sleep(1);
  } catch (const CancelledError&) {
    log->push_back("delivered at next suspension");
  }
  co_await sleep(1);  // delivered once only
  log->push_back("second sleep ok");
}

Task<void> run_self_cancel(Log* log) {
  // The handle is stored in a shared slot before the child runs, so the child can cancel itself
  // through the pointer. spawn does not run it until the parent awaits.
  auto slot = std::make_shared<TaskHandle<void>>();
  *slot = spawn(cancel_while_running(log, slot.get()));
  co_await *slot;
  // The self-cancel was caught and the body then ended normally, so the task does not count as
  // cancelled.
  EXPECT_FALSE(slot->cancelled());
}

Task<int> cancel_self_and_return(TaskHandle<int>* me) {
  // The cancel is requested, but the body returns without ever suspending. The test at the end of
  // this group expects the task to end cancelled anyway, with the flag set.
  me->cancel();
  co_return 3;
}

Task<std::string> await_self_cancelled() {
  auto slot = std::make_shared<TaskHandle<int>>();
  *slot = spawn(cancel_self_and_return(slot.get()));
  try {
    co_await *slot;
    co_return "value";
  } catch (const CancelledError&) {
    co_return slot->cancelled() ? "cancelled" : "cancelled without flag";
  }
}

Task<void> sleeps_twice(Log* log) {
  try {
    co_await sleep(1);
    log->push_back("first sleep ended");
    co_await sleep(1);
  } catch (const CancelledError&) {
    log->push_back("cancelled");
    throw;
  }
}

Task<void> cancel_after_wake_before_resume(Log* log) {
  auto child = spawn(sleeps_twice(log));
  // The child starts only after the parent suspends, so both 1 s timers share one deadline, with
  // the parent's registered first. The expected Log lacks "first sleep ended": the cancel is
  // raised at that first sleep instead of the wake-up.
  co_await sleep(1);  // this timer fires first: the child is woken, not yet resumed
  child.cancel();
  try {
    co_await child;
  } catch (const CancelledError&) {
    log->push_back("child ended cancelled");
  }
}

TEST(RuntimeEventLoop, CancelAfterWakeBeforeResumeIsRaisedAtThatWait) {
  EventLoop loop(Clock::paused);
  Log log;
  loop.run_until_complete(cancel_after_wake_before_resume(&log));
  EXPECT_EQ(log, (Log{"cancelled", "child ended cancelled"}));
}

// A task that catches the cancellation and awaits its cleanup.
Task<void> catches_and_cleans_up(Log* log) {
  bool was_cancelled = false;
  try {
    co_await sleep(100);
  } catch (const CancelledError&) {
    was_cancelled = true;
    log->push_back("cancelled");
  }
  if (was_cancelled) {
    co_await sleep(5);
    log->push_back("cleanup done");
  }
}

Task<void> awaits_child(Log* log, TaskHandle<void> child) {
  try {
    co_await child;
  } catch (const CancelledError&) {
    log->push_back("awaiter cancelled");
  }
}

// These are three ways of issuing two cancel requests before the first has been raised inside the
// child.
enum class RepeatedCancel { while_suspended, before_first_step, through_awaiter };

// The second request arrives before the first was raised in the task.
Task<void> cancel_twice(Log* log, RepeatedCancel how) {
  auto child = spawn(catches_and_cleans_up(log));
  if (how == RepeatedCancel::before_first_step) {
    child.cancel();
    co_await sleep(0);  // the child starts and is woken at its sleep
    // The second request arrives while the first is still pending in the child.
    child.cancel();
  } else if (how == RepeatedCancel::while_suspended) {
    co_await sleep(1);
    child.cancel();
    child.cancel();
  } else {
    auto awaiter = spawn(awaits_child(log, child));
    co_await sleep(1);
    // Cancelling an awaiter that is suspended on a handle passes the cancel on to the awaited
    // child. "awaiter cancelled" is logged only after the child's cleanup, so the awaiter waits
    // for the child to end.
    awaiter.cancel();
    awaiter.cancel();
    co_await awaiter;
  }
  // In every case the child catches a single CancelledError and completes its 5 s cleanup. A
  // second raised cancel would have interrupted that sleep and left the child cancelled.
  co_await child;
  EXPECT_FALSE(child.cancelled());
}

TEST(RuntimeEventLoop, RepeatedCancelBeforeDeliveryIsRaisedOnce) {
  const std::vector<std::pair<RepeatedCancel, Log>> cases = {
      {RepeatedCancel::while_suspended, {"cancelled", "cleanup done"}},
      {RepeatedCancel::before_first_step, {"cancelled", "cleanup done"}},
      {RepeatedCancel::through_awaiter, {"cancelled", "cleanup done", "awaiter cancelled"}},
  };
  for (const auto& [how, expected] : cases) {
    EventLoop loop(Clock::paused);
    Log log;
    loop.run_until_complete(cancel_twice(&log, how));
    // The cast to int labels which case failed.
    EXPECT_EQ(log, expected) << static_cast<int>(how);
  }
}

TEST(RuntimeEventLoop, UndeliveredCancelWhenBodyReturnsEndsTaskCancelled) {
  EventLoop loop(Clock::paused);
  EXPECT_EQ(loop.run_until_complete(await_self_cancelled()), "cancelled");
}

TEST(RuntimeEventLoop, CancelRequestedWhileRunningIsDeliveredOnceAtNextSuspension) {
  EventLoop loop(Clock::paused);
  Log log;
  loop.run_until_complete(run_self_cancel(&log));
  EXPECT_EQ(log, (Log{"still running after cancel", "delivered at next suspension", "second sleep ok"}));
}

struct ErrorCase {
  const char* behaviour;
  // The comment's numbering matches the kinds that outcome_task and await_outcome switch on.
  int kind;  // 0 value, 1 error, 2 cancelled
};

Task<int> outcome_task(int kind) {
  co_await sleep(1);
  if (kind == 1) throw std::runtime_error("boom");
  if (kind == 2) throw CancelledError{};
  co_return 5;
}

Task<std::string> await_outcome(int kind) {
  auto h = spawn(outcome_task(kind));
  try {
    int v = co_await h;
    co_return "value " + std::to_string(v);
  } catch (const std::exception& e) {
    co_return std::string("error ") + e.what();
  } catch (const CancelledError&) {
    // A body that throws CancelledError itself still leaves the handle marked cancelled, giving
    // "cancelled flag".
    co_return std::string("cancelled ") + (h.cancelled() ? "flag" : "noflag");
  }
}

TEST(RuntimeEventLoop, AwaitedHandleGivesResultErrorOrCancelled) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "value 5"}, {1, "error boom"}, {2, "cancelled flag"}};
  for (const auto& [kind, expected] : cases) {
    EventLoop loop(Clock::paused);
    EXPECT_EQ(loop.run_until_complete(await_outcome(kind)), expected);
  }
}

TEST(RuntimeEventLoop, CancelledErrorIsNotAnOrdinaryError) {
  static_assert(!std::is_base_of_v<std::exception, CancelledError>);
  EventLoop loop(Clock::paused);
  EXPECT_THROW(loop.run_until_complete(outcome_task(2)), CancelledError);
}

// The handle leaves run_until_complete while its 10 s sleeper is still pending.
Task<TaskHandle<void>> spawn_background(Log* log) { co_return spawn(sleeper(log, "background", 10)); }

TEST(RuntimeEventLoop, RunsRepeatedlyAndKeepsPendingTasksQueued) {
  EventLoop loop(Clock::paused);
  Log log;
  // The first run ends at time zero with bg still queued. The second run's 20 s sleep lets bg's 10
  // s timer fire first, so bg completes during the second run.
  TaskHandle<void> bg = loop.run_until_complete(spawn_background(&log));
  EXPECT_FALSE(bg.done());
  loop.run_until_complete(sleeper(&log, "main", 20));
  EXPECT_TRUE(bg.done());
  EXPECT_EQ(log, (Log{"background", "main"}));
}

// The destructor counts the destructions, so the test can see when coroutine frames holding a
// Sentinel are destroyed.
struct Sentinel {
  explicit Sentinel(int* c) : count(c) {}
  ~Sentinel() { ++*count; }
  int* count;
};

Task<void> holds_sentinel(int* destroyed, Event* never) {
  Sentinel s(destroyed);
  co_await never->wait();
}

TEST(RuntimeEventLoop, PendingTasksAreDestroyedWithTheLoop) {
  int destroyed = 0;
  TaskHandle<void> kept;
  {
    Event never;
    EventLoop loop(Clock::paused);
    loop.run_until_complete([](int* d, Event* e, TaskHandle<void>* out) -> Task<void> {
      *out = spawn(holds_sentinel(d, e));
      spawn(holds_sentinel(d, e));  // never started
      co_await sleep(0);
    }(&destroyed, &never, &kept));
    // Both tasks are suspended on an Event that is never set. Nothing has been destroyed while the
    // loop lives.
    EXPECT_EQ(destroyed, 0);
  }
  // Destroying the loop destroyed both pending frames, and each Sentinel destructor ran once.
  EXPECT_EQ(destroyed, 2);
  // The handle outlives the loop and still reports its task as not done.
  EXPECT_FALSE(kept.done());
}

Task<void> wake_and_return(Event* event, TaskHandle<void>* out) {
  *out = spawn(event->wait());
  co_await sleep(0);
  event->set();  // the waiter is woken; it has not resumed when this task ends
}

TEST(RuntimeEventLoop, CancelAfterLoopDestroyedWithWokenTaskTouchesNoFreedMemory) {
  TaskHandle<void> kept;
  Event event;
  {
    EventLoop loop(Clock::paused);
    loop.run_until_complete(wake_and_return(&event, &kept));
  }
  // The waiter was woken but never resumed before the loop went away. Cancelling it afterwards
  // changes nothing, and it stays not done.
  EXPECT_FALSE(kept.done());
  kept.cancel();
  EXPECT_FALSE(kept.done());
}

TEST(RuntimeEventLoop, TaskThatCanNeverEndIsReported) {
  EventLoop loop(Clock::paused);
  Event never;
  try {
    // Nothing can ever set this Event, so run_until_complete throws runtime_error instead of
    // blocking forever.
    loop.run_until_complete(never.wait());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Event loop stopped before Future completed.");
  }
}

TEST(RuntimeEventLoop, SpawnWithoutLoopThrows) {
  // Outside run_until_complete no loop is current.
  ASSERT_EQ(EventLoop::current(), nullptr);
  try {
    spawn(noop());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no running event loop");
  }
}

Task<double> long_sleep() {
  double t0 = monotonic();
  co_await sleep(3600);
  co_return monotonic() - t0;
}

TEST(RuntimeEventLoop, PausedClockJumpsToNextTimer) {
  EventLoop loop(Clock::paused);
  // The paused clock jumps straight to the 3600 s deadline, so the measured elapsed time is
  // exactly 3600.
  EXPECT_DOUBLE_EQ(loop.run_until_complete(long_sleep()), 3600.0);
}

Task<void> timers_in_order(Log* log) {
  std::vector<TaskHandle<void>> hs;
  hs.push_back(spawn(sleeper(log, "c3", 3)));
  hs.push_back(spawn(sleeper(log, "a1", 1)));
  hs.push_back(spawn(sleeper(log, "b2", 2)));
  hs.push_back(spawn(sleeper(log, "a1-second", 1)));
  // A zero delay still goes through the loop but runs first. The two 1 s sleepers fire in the
  // order they were spawned.
  hs.push_back(spawn(sleeper(log, "yield", 0)));
  for (auto& h : hs) co_await h;
}

TEST(RuntimeEventLoop, PausedClockKeepsTimerOrderAndFifoForEqualDeadlines) {
  EventLoop loop(Clock::paused);
  Log log;
  loop.run_until_complete(timers_in_order(&log));
  EXPECT_EQ(log, (Log{"yield", "a1", "a1-second", "b2", "c3"}));
}

Task<double> wall_after_sleep(double seconds) {
  co_await sleep(seconds);
  co_return wall_time();
}

TEST(RuntimeEventLoop, WallTimeFollowsPausedClockAndCanBeSet) {
  EventLoop loop(Clock::paused);
  // Under the paused clock, wall time can be set and then advances with the loop: 1000.25 + 30
  // gives 1030.25.
  set_wall_time(1000.25);
  EXPECT_DOUBLE_EQ(wall_time(), 1000.25);
  EXPECT_DOUBLE_EQ(loop.run_until_complete(wall_after_sleep(30)), 1030.25);
}

TEST(RuntimeEventLoop, RealClockRunsShortSleep) {
  // A default-constructed loop uses the real clock, so the elapsed time is only bounded below.
  EventLoop loop;
  EXPECT_EQ(loop.clock(), Clock::real);
  double before = monotonic();
  loop.run_until_complete(sleep(0.001));
  EXPECT_GE(monotonic() - before, 0.001);
}

// ---- time-outs and timers ----

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

Task<int> marks_started(bool* started) {
  *started = true;
  co_return 1;
}

// Awaits `what` and gives the text of the std::invalid_argument it raised.
Task<std::string> invalid_argument_of(std::function<Task<void>()> what) {
  try {
    co_await what();
  } catch (const std::invalid_argument& e) {
    co_return e.what();
  }
  // This return is reached only when awaiting `what` raised nothing.
  co_return "no error";
}

Task<void> nan_sleep() { co_await sleep(kNaN); }

Task<void> nan_wait_for_task(bool* started) {
  co_await wait_for(marks_started(started), kNaN);
}

Task<void> nan_wait_for_handle(TaskHandle<int> handle) { co_await wait_for(handle, kNaN); }

Task<void> nan_call_later() {
  // call_later on the current loop rejects a NaN delay the same way sleep does.
  detail::call_later(detail::require_loop(), kNaN, [] {});
  co_return;
}

Task<void> nan_cases(bool* started) {
  // The lambdas are wrapped as std::function so they can share one case list with the plain
  // coroutine functions.
  const std::function<Task<void>()> wait_for_task = [started] { return nan_wait_for_task(started); };
  bool handle_started = false;
  // This task runs during the loop's later turns. A rejected wait_for on its handle must leave it
  // untouched, so it still returns 1.
  auto handle = spawn(marks_started(&handle_started));
  const std::function<Task<void>()> wait_for_handle = [handle] { return nan_wait_for_handle(handle); };
  const std::vector<std::pair<std::function<Task<void>()>, std::string>> cases = {
      {nan_sleep, "Invalid delay: NaN (not a number)"},
      {nan_call_later, "Invalid delay: NaN (not a number)"},
      {wait_for_task, "Invalid timeout: NaN (not a number)"},
      {wait_for_handle, "Invalid timeout: NaN (not a number)"},
  };
  for (const auto& [what, expected] : cases) {
    const std::string message = co_await invalid_argument_of(what);
    EXPECT_EQ(message, expected);
  }
  // The yield gives a wrongly started task its chance to run before `started` is checked.
  co_await sleep(0);
  EXPECT_FALSE(*started) << "the task of a rejected wait_for is never started";
  const int result = co_await handle;
  EXPECT_EQ(result, 1) << "the task behind a rejected handle runs on undisturbed";
  // This is the only delay that advances the clock, which is why the test expects exactly 5 s to
  // pass.
  co_await sleep(5);  // later timers still fire
}

TEST(RuntimeEventLoop, NaNDelayOrTimeOutIsRejected) {
  EventLoop loop(Clock::paused);
  bool started = false;
  const double t0 = loop.time();
  loop.run_until_complete(nan_cases(&started));
  EXPECT_DOUBLE_EQ(loop.time() - t0, 5.0);
}

Task<void> infinite_sleep() { co_await sleep(kInfinity); }

Task<void> infinite_wait_for(Event* never) { co_await wait_for(never->wait(), kInfinity); }

TEST(RuntimeEventLoop, InfiniteDelayOrTimeOutNeverComesDue) {
  Event never;
  const std::vector<std::pair<const char*, std::function<Task<void>()>>> cases = {
      {"sleep", infinite_sleep},
      {"wait_for", [&never] { return infinite_wait_for(&never); }},
  };
  for (const auto& [behaviour, make] : cases) {
    EventLoop loop(Clock::paused);
    try {
      loop.run_until_complete(make());
      ADD_FAILURE() << behaviour << ": ended";
    } catch (const TimeoutError&) {
      ADD_FAILURE() << behaviour << ": timed out";
    } catch (const std::runtime_error& e) {
      // Nothing can end the wait: the loop says so instead of jumping to an
      // infinite time (and, for wait_for, timing out there).
      EXPECT_STREQ(e.what(), "Event loop stopped before Future completed.") << behaviour;
    }
    // The loop refuses to move its clock to an infinite deadline, so time stays finite after the
    // throw.
    EXPECT_TRUE(std::isfinite(loop.time())) << behaviour;
  }
}

Task<std::shared_ptr<int>> shared_value() { co_return std::make_shared<int>(7); }

// A finished wait_for leaves its 3600 s timer in the heap; the timer must no
// longer hold the awaited task (and so its result).
Task<bool> finished_wait_for_releases_result() {
  // shared_value finishes at once, so wait_for returns long before its 3600 s timer. Resetting the
  // only visible reference lets `watch` expire only if the dead timer keeps no copy of the result.
  std::shared_ptr<int> value = co_await wait_for(shared_value(), 3600);
  std::weak_ptr<int> watch = value;
  value.reset();
  co_return watch.expired();
}

// A cancelled sleep leaves its timer in the heap; the timer must no longer
// hold the sleeping task.
Task<bool> cancelled_sleep_releases_task() {
  auto sleeper_task = spawn(sleep(3600));
  co_await sleep(0);
  // The weak pointer watches the task state without keeping it alive.
  std::weak_ptr<detail::TaskStateBase> watch = sleeper_task.state();
  co_await testing::cancel_and_await(sleeper_task);
  // Dropping the last handle lets the state die, unless the cancelled sleep's leftover timer still
  // holds it.
  sleeper_task = TaskHandle<void>();
  co_return watch.expired();
}

TEST(RuntimeEventLoop, DeadTimersReleaseWhatTheyHoldAtOnce) {
  const std::vector<std::pair<const char*, std::function<Task<bool>()>>> cases = {
      {"finished wait_for", finished_wait_for_releases_result},
      {"cancelled sleep", cancelled_sleep_releases_task},
  };
  for (const auto& [behaviour, make] : cases) {
    EventLoop loop(Clock::paused);
    EXPECT_TRUE(loop.run_until_complete(make())) << behaviour;
  }
}

Task<int> quick() { co_return 1; }

// One long sleeper stays at the top of the heap, so dead entries behind it
// never reach the top; only compaction removes them.
Task<std::size_t> many_finished_wait_fors(int count) {
  // A 1800 s deadline is earlier than every 3600 s wait_for timer, so this entry stays at the top
  // of the heap.
  auto poll = spawn(sleep(1800));
  // Each wait_for ends at once and leaves a dead 3600 s entry: 10000 of them in all.
  for (int i = 0; i < count; ++i) co_await wait_for(quick(), 3600);
  const std::size_t size = detail::timer_heap_size(detail::require_loop());
  poll.cancel();
  co_return size;
}

TEST(RuntimeEventLoop, HeapOfMostlyDeadTimersIsCompacted) {
  EventLoop loop(Clock::paused);
  // Without compaction the heap would hold about 10001 entries. The bound of 200 shows that most
  // dead ones were removed.
  EXPECT_LE(loop.run_until_complete(many_finished_wait_fors(10000)), 200u);
}

}  // namespace
}  // namespace runtime
