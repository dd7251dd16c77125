/*
 * Exercises wait_for with paused-clock event loops, where elapsed times come out as whole seconds.
 * The helper work sleeps, and if cancelled it sleeps a cleanup time, logs it and rethrows; bounded
 * and bounded_void_sleep wrap wait_for and report each outcome as text with its time. The tests
 * cover: a result in time, expiry with cleanup, zero and negative limits, void tasks, an already
 * finished handle, and cancelling the waiting task.
 */
#include "runtime/wait_for.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/sleep.hpp"

namespace runtime {
namespace {

using Log = std::vector<std::string>;

Task<int> work(double seconds, double cleanup, Log* log) {
  // co_await is not allowed inside a catch handler, so the cleanup sleep waits until after the
  // try, behind this flag.
  bool cancelled = false;
  try {
    co_await sleep(seconds);
  } catch (const CancelledError&) {
    cancelled = true;
  }
  if (cancelled) {
    co_await sleep(cleanup);
    log->push_back("work cleaned up");
    throw CancelledError{};
  }
  co_return 9;
}

Task<std::string> bounded(double seconds, double timeout, double cleanup, Log* log) {
  double t0 = monotonic();
  try {
    // With seconds 10, timeout 3 and cleanup 4, expiry at 3 cancels work, and its cleanup runs
    // until 7. That gives "timeout at 7".
    int v = co_await wait_for(work(seconds, cleanup, log), timeout);
    co_return "value " + std::to_string(v) + " at " + std::to_string(int(monotonic() - t0));
  } catch (const std::exception& e) {  // TimeoutError is an ordinary error
    // Distinguishes TimeoutError from errors the work itself throws.
    bool is_timeout = dynamic_cast<const TimeoutError*>(&e) != nullptr;
    co_return std::string(is_timeout ? "timeout" : "other") + " at " + std::to_string(int(monotonic() - t0));
  }
}

TEST(RuntimeWaitFor, ReturnsResultOrCancelsAwaitsAndThrowsTimeoutError) {
  struct Case {
    const char* behaviour;
    double seconds, timeout, cleanup;
    std::string expected;
    Log log;
  };
  const std::vector<Case> cases = {
      {"finishes in time", 2, 5, 0, "value 9 at 2", {}},
      {"expiry cancels the work and waits for its cleanup", 10, 3, 4, "timeout at 7", {"work cleaned up"}},
      {"zero timeout expires at once", 10, 0, 1, "timeout at 1", {"work cleaned up"}},
      {"negative timeout expires at once", 10, -1, 0, "timeout at 0", {"work cleaned up"}},
  };
  for (const auto& c : cases) {
    EventLoop loop(Clock::paused);
    Log log;
    EXPECT_EQ(loop.run_until_complete(bounded(c.seconds, c.timeout, c.cleanup, &log)), c.expected) << c.behaviour;
    EXPECT_EQ(log, c.log) << c.behaviour;
  }
}

Task<void> outer(Log* log) {
  try {
    co_await wait_for(work(100, 2, log), 50);
  } catch (const CancelledError&) {
    log->push_back("outer cancelled");
    throw;
  }
}

Task<void> cancel_outer(Log* log) {
  auto h = spawn(outer(log));
  co_await sleep(1);
  // The cancel comes at 1, long before the 50-second limit, so only the waiter's cancellation can
  // stop work.
  h.cancel();
  try {
    co_await h;
  } catch (const CancelledError&) {
  }
  EXPECT_TRUE(h.cancelled());
}

TEST(RuntimeWaitFor, CancellingTheWaiterCancelsAndAwaitsTheWork) {
  EventLoop loop(Clock::paused);
  Log log;
  loop.run_until_complete(cancel_outer(&log));
  // The work's cleanup is logged before outer's handler, so wait_for finished awaiting the
  // cancelled work before throwing.
  EXPECT_EQ(log, (Log{"work cleaned up", "outer cancelled"}));
}

Task<int> finished_handle_zero_timeout() {
  // A null log is fine here: the work sleeps 0 and is never cancelled, so it never logs.
  auto h = spawn(work(0, 0, nullptr));
  co_await h;
  co_return co_await wait_for(h, 0);
}

Task<std::string> bounded_void_sleep(double seconds, double timeout) {
  try {
    co_await wait_for(sleep(seconds), timeout);
    // The expected texts imply that the paused loop's clock reads 1e6 at start.
    co_return "done at " + std::to_string(int(monotonic() - 1e6));
  } catch (const TimeoutError& e) {
    co_return "timeout at " + std::to_string(int(monotonic() - 1e6)) + " '" + e.what() + "'";
  }
}

TEST(RuntimeWaitFor, WorksForVoidTasks) {
  {
    EventLoop loop(Clock::paused);
    EXPECT_EQ(loop.run_until_complete(bounded_void_sleep(1, 2)), "done at 1");
  }
  {
    EventLoop loop(Clock::paused);
    // TimeoutError's what() is expected to be empty.
    EXPECT_EQ(loop.run_until_complete(bounded_void_sleep(3600, 30)), "timeout at 30 ''");
  }
}

TEST(RuntimeWaitFor, FinishedTaskWithZeroTimeoutGivesItsResult) {
  EventLoop loop(Clock::paused);
  EXPECT_EQ(loop.run_until_complete(finished_handle_zero_timeout()), 9);
}

}  // namespace
}  // namespace runtime
