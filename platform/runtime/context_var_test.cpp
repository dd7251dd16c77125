/*
 * Tests ContextVar defaults and the lookup error, the copy a spawned task gets against the context
 * an awaited coroutine shares, the rules for resetting tokens, and per-thread contexts outside
 * tasks. The variables are globals shared by every test, so each test leaves counter unset when it
 * ends.
 */
#include "runtime/context_var.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"

namespace runtime {
namespace {

// counter has no default, so get() throws where it is unset; label falls back to "none".
ContextVar<int> counter("counter");
ContextVar<std::string> label("label", "none");
ContextVar<int> other_counter("other_counter");

TEST(RuntimeContextVar, DefaultMissingValueAndLookupError) {
  EventLoop loop(Clock::paused);
  // A fresh loop's main task starts without values, so label gives its default and counter's get
  // throws.
  loop.run_until_complete([]() -> Task<void> {
    EXPECT_EQ(label.get(), "none");
    EXPECT_EQ(counter.try_get(), std::nullopt);
    try {
      counter.get();
      ADD_FAILURE() << "no exception";
    } catch (const LookupError& e) {
      EXPECT_STREQ(e.what(), "<ContextVar name='counter'>");
    }
    co_return;
  }());
}

// Runs in the spawned task's own copy, so set(100) changes only the child's map.
Task<int> child_reads_and_sets() {
  int seen = counter.get();
  counter.set(100);
  co_return seen;
}

Task<void> set_in_awaited(int value) {
  counter.set(value);
  co_return;
}

Task<void> parent() {
  counter.set(1);
  auto h = spawn(child_reads_and_sets());
  // The set replaces the parent's map with a changed copy; the child still holds the old map in
  // which counter is 1.
  counter.set(2);  // after the spawn: the child's copy keeps 1
  EXPECT_EQ(co_await h, 1);
  EXPECT_EQ(counter.get(), 2);  // the child's set stays in the child
  co_await set_in_awaited(3);   // a directly awaited coroutine shares the context
  EXPECT_EQ(counter.get(), 3);
}

TEST(RuntimeContextVar, SpawnedTaskGetsCopyAwaitedCoroutineShares) {
  EventLoop loop(Clock::paused);
  loop.run_until_complete(parent());
  EXPECT_EQ(counter.try_get(), std::nullopt);  // the main task had its own copy
}

Task<void> token_use() {
  auto outer = counter.set(1);
  auto inner = counter.set(2);
  // inner holds the value 1 it replaced, so resetting it restores 1.
  counter.reset(inner);
  EXPECT_EQ(counter.get(), 1);
  try {
    counter.reset(inner);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "<Token> has already been used once");
  }
  // outer was made when counter had no value, so resetting it removes the value.
  counter.reset(outer);
  EXPECT_EQ(counter.try_get(), std::nullopt);
  auto other_var = other_counter.set(4);
  try {
    // The variable id is checked before the context id, so this mismatch is reported first.
    counter.reset(other_var);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "<Token> was created by a different ContextVar");
  }
  co_return;
}

TEST(RuntimeContextVar, TokenResetRestoresOnceAndRejectsOtherVariable) {
  EventLoop loop(Clock::paused);
  loop.run_until_complete(token_use());
}

// The token records the spawned task's context id, which differs from its spawner's.
Task<ContextVar<int>::Token> make_token() { co_return counter.set(5); }

Task<std::string> reset_foreign_token() {
  auto token = co_await spawn(make_token());
  try {
    // The variable id matches, so only the context check rejects this token.
    counter.reset(token);
  } catch (const std::invalid_argument& e) {
    co_return e.what();
  }
  co_return "no error";
}

TEST(RuntimeContextVar, TokenFromAnotherContextIsRejected) {
  EventLoop loop(Clock::paused);
  EXPECT_EQ(loop.run_until_complete(reset_foreign_token()), "<Token> was created in a different Context");
}

TEST(RuntimeContextVar, EachThreadHasItsOwnContextOutsideTasks) {
  // Outside any task, so the value goes into the test thread's own context.
  auto token = counter.set(7);
  std::optional<int> in_thread = 0;
  // The new thread creates its own empty context on first use, so it sees no value.
  std::thread t([&] { in_thread = counter.try_get(); });
  t.join();
  EXPECT_EQ(in_thread, std::nullopt);
  EXPECT_EQ(counter.get(), 7);
  // Resetting leaves counter unset for tests that run later on this thread.
  counter.reset(token);
}

}  // namespace
}  // namespace runtime
