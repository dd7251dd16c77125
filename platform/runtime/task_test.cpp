/*
 * Tests Task's laziness, inline completion of bodies that never suspend, exceptions crossing
 * co_await, and destroying an unawaited task. A spawned side task serves as a probe: it can run
 * only if an await passed control back to the loop.
 */
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"

namespace runtime {
namespace {

static_assert(!std::is_copy_constructible_v<Task<int>>);
static_assert(std::is_nothrow_move_constructible_v<Task<int>>);

Task<int> add_one(int x, bool* ran) {
  *ran = true;
  co_return x + 1;
}

Task<int> await_add_one(bool* ran) {
  Task<int> t = add_one(41, ran);
  EXPECT_FALSE(*ran);  // lazy: created, not started
  co_return co_await std::move(t);
}

TEST(RuntimeTask, IsLazyUntilAwaitedAndReturnsItsValue) {
  EventLoop loop(Clock::paused);
  bool ran = false;
  EXPECT_EQ(loop.run_until_complete(await_add_one(&ran)), 42);
  EXPECT_TRUE(ran);
}

Task<void> set_flag(bool* flag) {
  *flag = true;
  co_return;
}

Task<int> never_suspends(int depth) {
  if (depth == 0) co_return 0;
  // Depth 20 returns 0 plus twenty ones, 20, without suspending anywhere in the chain.
  co_return 1 + co_await never_suspends(depth - 1);
}

Task<bool> other_task_ran_during_inline_chain() {
  bool other_ran = false;
  auto h = spawn(set_flag(&other_ran));
  int sum = 0;
  // 100 chains of 20 sum to 2000. other_ran, read afterwards, is false only if none of these
  // awaits went through the loop's ready queue.
  for (int i = 0; i < 100; ++i) sum += co_await never_suspends(20);
  EXPECT_EQ(sum, 2000);
  bool before = other_ran;
  co_await h;
  EXPECT_TRUE(other_ran);
  co_return before;
}

TEST(RuntimeTask, NeverSuspendingCoroutineCompletesInlineWithoutLoopHop) {
  EventLoop loop(Clock::paused);
  EXPECT_FALSE(loop.run_until_complete(other_task_ran_during_inline_chain()));
}

Task<int> parity(int i) { co_return i % 2; }

Task<int> long_loop_of_inline_awaits(int count) {
  int odd = 0;
  for (int i = 0; i < count; ++i) odd += co_await parity(i);
  co_return odd;
}

// Every inline completion returns to the awaiter's frame: a long loop of them
// does not grow the stack, also in builds that make no tail calls.
TEST(RuntimeTask, LongLoopOfInlineAwaitsRunsInConstantStack) {
  EventLoop loop(Clock::paused);
  // i % 2 is 1 for half of 0..999999, giving 500000.
  EXPECT_EQ(loop.run_until_complete(long_loop_of_inline_awaits(1'000'000)), 500'000);
}

Task<int> throws_after_sleep(std::string text) {
  co_await sleep(0.5);
  throw std::invalid_argument(text);
}

Task<std::string> catches_nested_error() {
  try {
    // The exception is thrown after a real suspension, stored in the child's promise and rethrown
    // here at the co_await.
    co_await throws_after_sleep("bad value");
  } catch (const std::invalid_argument& e) {
    co_return std::string("caught: ") + e.what();
  }
  co_return "not caught";
}

TEST(RuntimeTask, ExceptionsPropagateThroughCoAwait) {
  EventLoop loop(Clock::paused);
  EXPECT_EQ(loop.run_until_complete(catches_nested_error()), "caught: bad value");
  try {
    loop.run_until_complete(throws_after_sleep("top"));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "top");
  }
}

// Creating the task does not start its body, and destroying it unawaited leaves ran false.
TEST(RuntimeTask, UnawaitedTaskIsDestroyedWithoutRunning) {
  bool ran = false;
  { Task<int> t = add_one(1, &ran); }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace runtime
