/*
 * Exercises gather_settled on a paused clock, with a Log recording when children finish. The tests
 * check that outcomes return in start order with errors and cancellations in their own slots. They
 * also check that cancelling the gathering task cancels every child and ends only after the
 * slowest cleanup, and that finished handles and an empty list work. The last test checks that a
 * cancel bouncing between two tasks gathering each other returns instead of recursing.
 */
#include "runtime/gather.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/sleep.hpp"

namespace runtime {
namespace {

using Log = std::vector<std::string>;

// kind picks the outcome: 1 throws an error, 2 ends cancelled, and any other kind returns kind *
// 10 after the given sleep.
Task<int> child(int kind, double seconds, Log* log) {
  co_await sleep(seconds);
  log->push_back("child " + std::to_string(kind) + " done");
  if (kind == 1) throw std::runtime_error("child failed");
  if (kind == 2) throw CancelledError{};
  co_return kind * 10;
}

Task<std::vector<Outcome<int>>> gather_mixed(Log* log) {
  std::vector<Task<int>> tasks;
  tasks.push_back(child(3, 3, log));  // slowest first: order is start order
  tasks.push_back(child(1, 1, log));  // error in place, siblings go on
  tasks.push_back(child(2, 2, log));  // cancelled
  tasks.push_back(child(4, 0, log));
  co_return co_await gather_settled(std::move(tasks));
}

TEST(RuntimeGather, OutcomesInStartOrderWithErrorsInPlace) {
  EventLoop loop(Clock::paused);
  Log log;
  auto outcomes = loop.run_until_complete(gather_mixed(&log));
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0].value, 30);
  EXPECT_TRUE(outcomes[0].ok());
  ASSERT_TRUE(outcomes[1].error);
  try {
    std::rethrow_exception(outcomes[1].error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "child failed");
  }
  EXPECT_FALSE(outcomes[1].value);
  EXPECT_TRUE(outcomes[2].cancelled);
  EXPECT_FALSE(outcomes[2].error);
  EXPECT_EQ(outcomes[3].value, 40);
  // The log follows the sleep lengths of 0, 1, 2 and 3 s, not the list order in which the outcomes
  // are returned.
  EXPECT_EQ(log, (Log{"child 4 done", "child 1 done", "child 2 done", "child 3 done"}));
}

Task<void> slow_cleanup_child(Log* log, std::string name, double cleanup) {
  bool cancelled = false;
  try {
    co_await sleep(100);
  } catch (const CancelledError&) {
    cancelled = true;
  }
  if (cancelled) {
    co_await sleep(cleanup);
    log->push_back(name + " cleaned up");
    // The rethrow after cleanup makes this child's outcome cancelled.
    throw CancelledError{};
  }
}

Task<void> quick_child(Log* log) {
  log->push_back("quick done");
  co_return;
}

Task<void> gatherer(Log* log) {
  std::vector<Task<void>> tasks;
  tasks.push_back(slow_cleanup_child(log, "x", 5));
  // quick_child ends on its first step, before the cancel at t = 1, so only the two sleeping
  // children are cancelled.
  tasks.push_back(quick_child(log));
  tasks.push_back(slow_cleanup_child(log, "y", 2));
  try {
    co_await gather_settled(std::move(tasks));
  } catch (const CancelledError&) {
    log->push_back("gatherer cancelled");
    throw;
  }
}

Task<void> cancel_gatherer(Log* log) {
  auto g = spawn(gatherer(log));
  co_await sleep(1);
  double t0 = monotonic();
  g.cancel();
  try {
    co_await g;
  } catch (const CancelledError&) {
    log->push_back("awaiter saw cancel");
  }
  EXPECT_DOUBLE_EQ(monotonic() - t0, 5.0);  // ended only after the slowest cleanup
}

TEST(RuntimeGather, CancellingGathererCancelsEveryChildAndWaitsForAll) {
  EventLoop loop(Clock::paused);
  Log log;
  loop.run_until_complete(cancel_gatherer(&log));
  // y's 2 s cleanup ends before x's 5 s one. The gatherer logs only after both, then its awaiter
  // sees the cancel.
  EXPECT_EQ(log, (Log{"quick done", "y cleaned up", "x cleaned up", "gatherer cancelled", "awaiter saw cancel"}));
}

Task<size_t> gather_nothing() {
  // With no children there is nothing to wait for, and the gather returns an empty vector at once.
  auto out = co_await gather_settled(std::vector<TaskHandle<int>>{});
  co_return out.size();
}

Task<std::vector<Outcome<int>>> gather_handles(Log* log) {
  std::vector<TaskHandle<int>> hs;
  hs.push_back(spawn(child(5, 1, log)));
  hs.push_back(spawn(child(6, 0, log)));
  co_await hs[1];  // one already finished before the gather
  // The handles are passed by copy, so hs stays usable. The finished child's outcome is collected
  // like any other.
  co_return co_await gather_settled(hs);
}

TEST(RuntimeGather, GathersHandlesIncludingFinishedOnesAndEmptyList) {
  EventLoop loop(Clock::paused);
  Log log;
  EXPECT_EQ(loop.run_until_complete(gather_nothing()), 0u);
  auto out = loop.run_until_complete(gather_handles(&log));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].value, 50);
  EXPECT_EQ(out[1].value, 60);
}

Task<void> gather_other(std::shared_ptr<TaskHandle<void>> other) {
  std::vector<TaskHandle<void>> one{*other};
  co_await gather_settled(std::move(one));
}

// Two tasks each gathering the other: a cancel of one reaches the other's
// gather, which passes it back to the first one's gather while that is still
// cancelling its children.
Task<void> cancel_gather_cycle() {
  auto a = std::make_shared<TaskHandle<void>>();
  auto b = std::make_shared<TaskHandle<void>>();
  *a = spawn(gather_other(b));
  *b = spawn(gather_other(a));
  co_await sleep(0);
  // The cancel reaches a's gather, which cancels b. b's gather then cancels a again, and a returns
  // at once because it is already cancelling.
  EXPECT_TRUE(a->cancel());
  co_await sleep(1);
  // Each still waits for the other's end, as a cycle of waits does; the loop
  // unwinds both when it is destroyed.
  EXPECT_FALSE(a->done());
  EXPECT_FALSE(b->done());
}

TEST(RuntimeGather, CancelReachingAGatherAlreadyCancellingReturnsAtOnce) {
  EventLoop loop(Clock::paused);
  loop.run_until_complete(cancel_gather_cycle());
}

}  // namespace
}  // namespace runtime
