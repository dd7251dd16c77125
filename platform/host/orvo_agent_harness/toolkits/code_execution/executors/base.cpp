// The current executor: a context variable of the running task.
#include "orvo_agent_harness/toolkits/code_execution/executors/base.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors {

CodeExecutor::~CodeExecutor() = default;

// The single context variable behind `set_executor` and `require_executor`.
runtime::ContextVar<CodeExecutorPtr> _executor_var("code_executor");

// Keep the token: resetting with it undoes exactly this set.
ExecutorToken set_executor(CodeExecutorPtr executor) { return _executor_var.set(std::move(executor)); }

CodeExecutorPtr require_executor() {
  std::optional<CodeExecutorPtr> executor = _executor_var.try_get();
  // An unset value and a set null pointer both raise, so callers never get a null executor.
  if (!executor || !*executor) throw NoExecutorError("No code executor is set for the current task");
  return *executor;
}

}  // namespace orvo_agent_harness::toolkits::code_execution::executors
