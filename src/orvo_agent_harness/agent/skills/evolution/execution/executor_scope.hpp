// Scoped setting of the current code executor: for the length of one block,
// a given executor becomes the one that the code-execution toolkit's tools
// find in the running task's context; at the block's end, however it ends,
// what was current before comes back. For an evolution agent that runs in a
// task of its own (a background queue worker) where no executor is current.
//
// [INPUT]
// - toolkits.code_execution.executors.base (POS: the toolkit's per-task
//   current executor): set_executor, _executor_var
//
// [OUTPUT]
// - ExecutorScopeManager: the scope, in a synchronous and an asynchronous form
//
// [POS]
// The evolution side's means to lend an executor to a block of code.
#pragma once

#include <exception>
#include <optional>

#include "orvo_agent_harness/toolkits/code_execution/executors/base.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::skills::evolution::execution {

// Usage: `scope.enter(); ...; scope.exit(error_or_null);` (or the awaited
// aenter/aexit), entry and exit in the same task. One instance serves one
// block; scopes of different instances nest when exited in reverse order.
class ExecutorScopeManager {
 public:
  // Keeps `executor`; touches no context.
  explicit ExecutorScopeManager(toolkits::code_execution::executors::CodeExecutorPtr executor);

  // Makes `executor` current (set_executor) and keeps the token; returns
  // this manager. An error of set_executor propagates and leaves `token` as
  // it was. Entering again before exit replaces the token.
  ExecutorScopeManager& enter();

  // When a token is held, gives the variable back its value from before the
  // entry (`_executor_var.reset(token)`; its error propagates). Returns
  // false, so an error that ends the block (`error`, not looked at) goes on
  // to the caller. Without a prior entry: does nothing. The token is kept.
  bool exit(std::exception_ptr error = nullptr);

  // The same as enter() / exit(), awaitable; nothing inside suspends.
  runtime::Task<ExecutorScopeManager*> aenter();
  runtime::Task<bool> aexit(std::exception_ptr error = nullptr);

  // The executor to install; never changed.
  const toolkits::code_execution::executors::CodeExecutorPtr executor;
  // None until entered; afterwards the token of the last entry (used tokens
  // stay).
  std::optional<toolkits::code_execution::executors::ExecutorToken> token;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::execution
