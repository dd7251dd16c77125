// The local executor: runs shell commands of one workspace on this machine,
// isolated (see executors/isolation.hpp), with the configuration's time and
// network limits. Used as an asynchronous scope: aenter() before the first
// command, aexit() after the last.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>

#include "orvo_agent_harness/toolkits/code_execution/config.hpp"
#include "orvo_agent_harness/toolkits/code_execution/executors/base.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors::local {

class LocalExecutor : public CodeExecutor, public std::enable_shared_from_this<LocalExecutor> {
 public:
  // An executor over `workspace_root` (an existing folder). Starts nothing.
  LocalExecutor(ExecutionConfig config, std::filesystem::path workspace_root);
  ~LocalExecutor() override;

  // Scope entry: opens the executor and yields it.
  // REQUIRES: the executor is owned by a shared_ptr.
  virtual runtime::Task<CodeExecutorPtr> aenter();
  // Scope exit, given the error that leaves the scope (null when none):
  // closes the executor. Returns false: the error is never handled here.
  virtual runtime::Task<bool> aexit(std::exception_ptr error);

  // Runs `request.code` with `bash -c` in `request.work_dir`, isolated under
  // the configuration's bounds (see isolation.hpp), for at most
  // min(request.timeout, config.local.max_execution_time) whole seconds (a
  // limit below 1 is taken as 1), with network only when both the request
  // and the configuration allow it. Each output stream keeps at most
  // config.limits.max_output_bytes bytes (the cut is marked in the text).
  // The result's error, the first that applies, is
  //   "Command timed out after N seconds" (the process group was killed),
  //   "Command output exceeded the limit of N bytes per stream",
  //   "Command exceeded the file size limit of N bytes" (the command, or
  //   the process of it whose status bash gives, ended by SIGXFSZ: status
  //   -25 or 153),
  //   "Command exited with code N" (minus the signal's number when a signal
  //   ended it),
  //   "Executor is not open" (outside aenter/aexit),
  //   "Working directory is outside the workspace: <dir>",
  //   or the start failure's text.
  // Throws IsolationUnavailableError when bubblewrap cannot run and the
  // configuration does not allow running without it, and
  // std::invalid_argument for a bound below 1. Cancelling the awaiting task
  // kills the command.
  runtime::Task<ExecutionResult> execute_bash(ExecutionContext request) override;

  std::filesystem::path workspace_root() const override { return workspace_root_; }
  const ExecutionConfig& config() const { return config_; }

 private:
  ExecutionConfig config_;
  std::filesystem::path workspace_root_;
  bool open_ = false;
};

}  // namespace orvo_agent_harness::toolkits::code_execution::executors::local
