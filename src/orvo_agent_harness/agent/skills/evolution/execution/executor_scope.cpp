// Scoped current executor over the toolkit's context variable.
#include "orvo_agent_harness/agent/skills/evolution/execution/executor_scope.hpp"

#include <utility>

namespace orvo_agent_harness::agent::skills::evolution::execution {

namespace executors = toolkits::code_execution::executors;

ExecutorScopeManager::ExecutorScopeManager(executors::CodeExecutorPtr executor_in)
    : executor(std::move(executor_in)) {}

ExecutorScopeManager& ExecutorScopeManager::enter() {
  // The token from set_executor is what exit later hands to reset. A second enter overwrites it,
  // so only the latest entry can be undone.
  token = executors::set_executor(executor);
  return *this;
}

bool ExecutorScopeManager::exit(std::exception_ptr /*error*/) {
  // With no token (never entered), the context is left untouched.
  if (token) executors::_executor_var.reset(*token);
  return false;
}

// The returned pointer is this manager itself, as with enter().
runtime::Task<ExecutorScopeManager*> ExecutorScopeManager::aenter() { co_return &enter(); }

runtime::Task<bool> ExecutorScopeManager::aexit(std::exception_ptr error) { co_return exit(std::move(error)); }

}  // namespace orvo_agent_harness::agent::skills::evolution::execution
