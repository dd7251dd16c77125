// The code executor interface, its request and result records, and the
// per-task current executor that the toolkit's tools look up.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/context_var.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors {

// One request to run a shell command.
struct ExecutionContext {
  std::string code;                          // the command, run by bash -c
  int timeout = 30;                          // whole seconds
  bool allow_network = false;
  std::filesystem::path workspace_root;      // the only writable folder
  std::filesystem::path work_dir;            // where the command starts; inside workspace_root
  std::string session_id;                    // names the caller's session
};

// How a request ended. `stdout_text`/`stderr_text` hold what the command wrote
// (absent when it never ran); `error` says why a request did not succeed
// (absent on success).
struct ExecutionResult {
  bool success = false;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<std::string> error;
  int exit_code = 0;
};

// Something that runs shell commands for the agent inside a workspace.
class CodeExecutor {
 public:
  virtual ~CodeExecutor();
  // Runs `request.code` and reports how it ended; a command that fails is a
  // result with success false, not an error.
  virtual runtime::Task<ExecutionResult> execute_bash(ExecutionContext request) = 0;
  // The folder that the executor's commands and file tools work in.
  virtual std::filesystem::path workspace_root() const = 0;
};

using CodeExecutorPtr = std::shared_ptr<CodeExecutor>;

// The current executor of the running task (each task works on a copy of its
// spawner's context, so a value set in one task is not seen by others).
extern runtime::ContextVar<CodeExecutorPtr> _executor_var;

using ExecutorToken = runtime::ContextVar<CodeExecutorPtr>::Token;

// Makes `executor` the current one in the running task's context; the token
// undoes exactly this change through `_executor_var.reset(token)`.
ExecutorToken set_executor(CodeExecutorPtr executor);

// The current executor. Throws NoExecutorError
// ("No code executor is set for the current task") when none is set.
CodeExecutorPtr require_executor();

class NoExecutorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace orvo_agent_harness::toolkits::code_execution::executors
