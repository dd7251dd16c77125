/*
 * Each scenario runs as a coroutine on a fresh paused event loop, so the executor context variable
 * belongs to that task. The tests then check what current() and require_executor() report before a
 * scope, inside it and after it. The cases are a plain block (with and without an earlier
 * executor), a block that throws, nested async scopes, exit without entry, two concurrent tasks
 * with overlapping scopes, and require_executor outside any scope.
 */
#include "orvo_agent_harness/agent/skills/evolution/execution/executor_scope.hpp"

#include <gtest/gtest.h>

#include "orvo_agent_harness/toolkits/code_execution/testing/fake_executor.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"

namespace orvo_agent_harness::agent::skills::evolution::execution {
namespace {

namespace executors = toolkits::code_execution::executors;
using toolkits::code_execution::testing::FakeExecutor;

// An unset variable maps to nullptr, so "no executor" can be compared directly with EXPECT_EQ.
executors::CodeExecutorPtr current() { return executors::_executor_var.try_get().value_or(nullptr); }

class ExecutorScopeTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeExecutor> a = std::make_shared<FakeExecutor>("/a");
  std::shared_ptr<FakeExecutor> b = std::make_shared<FakeExecutor>("/b");
};

// Each test body runs inside a task, so the context is the task's own.
template <class F>
void in_task(F body) {
  runtime::EventLoop loop(runtime::Clock::paused);
  loop.run_until_complete(body());
}

runtime::Task<void> normal_block(executors::CodeExecutorPtr before, executors::CodeExecutorPtr inside) {
  std::optional<executors::ExecutorToken> outer;
  // With before null nothing is set, so after exit current() must be null again; otherwise it must
  // be before.
  if (before) outer = executors::set_executor(before);
  ExecutorScopeManager scope(inside);
  EXPECT_FALSE(scope.token.has_value());
  EXPECT_EQ(&scope.enter(), &scope);
  EXPECT_EQ(current(), inside);
  EXPECT_EQ(executors::require_executor(), inside);
  EXPECT_FALSE(scope.exit());
  EXPECT_EQ(current(), before);
  EXPECT_TRUE(scope.token.has_value() && scope.token->used());  // the used token is kept
  co_return;
}

TEST_F(ExecutorScopeTest, NormalBlockRestoresWhatWasCurrent) {
  in_task([&] { return normal_block(nullptr, a); });
  in_task([&] { return normal_block(b, a); });
}

runtime::Task<void> raising_block(executors::CodeExecutorPtr inside) {
  ExecutorScopeManager scope(inside);
  scope.enter();
  std::exception_ptr error;
  try {
    throw std::runtime_error("block failed");
  } catch (const std::exception&) {
    error = std::current_exception();
    // exit gets the caught error but returns false, so the error still belongs to the caller and
    // can be rethrown unchanged afterwards.
    EXPECT_FALSE(scope.exit(error));
  }
  EXPECT_EQ(current(), nullptr);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  co_return;
}

TEST_F(ExecutorScopeTest, RaisingBlockRestoresAndTheErrorGoesOn) {
  in_task([&] { return raising_block(a); });
}

// Inner exits before outer, and each reset restores what was current at its own entry:
// outer_executor after inner, then null.
runtime::Task<void> nested(executors::CodeExecutorPtr outer_executor, executors::CodeExecutorPtr inner_executor) {
  ExecutorScopeManager outer(outer_executor);
  ExecutorScopeManager inner(inner_executor);
  co_await outer.aenter();
  EXPECT_EQ(co_await inner.aenter(), &inner);
  EXPECT_EQ(current(), inner_executor);
  EXPECT_FALSE(co_await inner.aexit());
  EXPECT_EQ(current(), outer_executor);
  EXPECT_FALSE(co_await outer.aexit());
  EXPECT_EQ(current(), nullptr);
}

TEST_F(ExecutorScopeTest, NestedScopesUnwindInOrderWithTheAsyncForms) {
  in_task([&] { return nested(a, b); });
}

// No token is held, so neither exit form touches the variable or creates a token.
runtime::Task<void> exit_without_entry(executors::CodeExecutorPtr before, executors::CodeExecutorPtr inside) {
  auto outer = executors::set_executor(before);
  ExecutorScopeManager scope(inside);
  EXPECT_FALSE(scope.exit());
  EXPECT_FALSE(co_await scope.aexit());
  EXPECT_EQ(current(), before);
  EXPECT_FALSE(scope.token.has_value());
}

TEST_F(ExecutorScopeTest, ExitWithoutEntryDoesNothing) {
  in_task([&] { return exit_without_entry(b, a); });
}

// With pauses 1.0 and 0.5, the second worker reads and exits at 0.5 while the first still holds
// its scope. The first reads at 1.0, after the other task's exit, and still sees only its own
// executor.
runtime::Task<executors::CodeExecutorPtr> worker(executors::CodeExecutorPtr mine, double pause) {
  ExecutorScopeManager scope(mine);
  co_await scope.aenter();
  co_await runtime::sleep(pause);
  executors::CodeExecutorPtr seen = executors::require_executor();
  co_await scope.aexit();
  co_await runtime::sleep(pause);
  EXPECT_EQ(current(), nullptr);
  co_return seen;
}

runtime::Task<void> concurrent(executors::CodeExecutorPtr a, executors::CodeExecutorPtr b) {
  auto first = runtime::spawn(worker(a, 1.0));
  auto second = runtime::spawn(worker(b, 0.5));
  EXPECT_EQ(co_await first, a);
  EXPECT_EQ(co_await second, b);
  // The children's enter and exit never reach the parent task's context.
  EXPECT_EQ(current(), nullptr);
}

TEST_F(ExecutorScopeTest, ConcurrentTasksSeeOnlyTheirOwnExecutor) {
  in_task([&] { return concurrent(a, b); });
}

// This runs outside any task and scope, so nothing is set here; the message is checked word for
// word.
TEST_F(ExecutorScopeTest, RequireExecutorWithoutScopeRaises) {
  try {
    executors::require_executor();
    FAIL() << "no error";
  } catch (const executors::NoExecutorError& e) {
    EXPECT_STREQ(e.what(), "No code executor is set for the current task");
  }
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::execution
