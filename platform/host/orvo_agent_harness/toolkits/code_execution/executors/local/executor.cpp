// The local executor: isolated bash commands through the subprocess runner.
#include "orvo_agent_harness/toolkits/code_execution/executors/local/executor.hpp"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "orvo_agent_harness/toolkits/code_execution/executors/isolation.hpp"
#include "orvo_agent_harness/toolkits/code_execution/executors/workspace_files.hpp"
#include "support/subprocess.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors::local {
namespace {

// True when `work_dir` is the workspace or a folder below it, by the
// containment walk that the file tools use too. A folder that does not
// exist is left to the start of the command to report.
bool within_workspace(const std::filesystem::path& workspace, const std::filesystem::path& work_dir) {
  // Only an OutsideWorkspaceError decides the answer; the returned descriptor is dropped at once
  // and closes with it.
  try {
    open_in_workspace(workspace, work_dir.string(), O_RDONLY | O_DIRECTORY);
  } catch (const OutsideWorkspaceError&) {
    return false;
  } catch (const std::system_error&) {
  }
  // Any other system error, such as a missing folder (ENOENT) or a file where a folder is needed,
  // counts as inside, so the subprocess start reports it instead.
  return true;
}

// bash reports a command that a signal ended by this plus the signal's
// number.
constexpr int kShellSignalBase = 128;

// Only `error` is set and success is false; output and exit code keep their defaults.
ExecutionResult failed(std::string error) {
  ExecutionResult r;
  r.success = false;
  r.error = std::move(error);
  return r;
}

}  // namespace

LocalExecutor::LocalExecutor(ExecutionConfig config, std::filesystem::path workspace_root)
    : config_(config), workspace_root_(std::move(workspace_root)) {}

LocalExecutor::~LocalExecutor() = default;

// shared_from_this needs a shared_ptr owner, otherwise it throws std::bad_weak_ptr.
runtime::Task<CodeExecutorPtr> LocalExecutor::aenter() {
  open_ = true;
  co_return shared_from_this();
}

// Only clears the flag, so a command already past the open check in execute_bash keeps running.
runtime::Task<bool> LocalExecutor::aexit(std::exception_ptr /*error*/) {
  open_ = false;
  co_return false;
}

runtime::Task<ExecutionResult> LocalExecutor::execute_bash(ExecutionContext request) {
  if (!open_) co_return failed("Executor is not open");
  // An empty work_dir means the workspace root itself.
  const std::filesystem::path work_dir = request.work_dir.empty() ? workspace_root_ : request.work_dir;
  if (!within_workspace(workspace_root_, work_dir)) {
    co_return failed("Working directory is outside the workspace: " + work_dir.string());
  }
  // For example, a timeout of 30 with max_execution_time 10 gives 10, and a timeout of 0 or below
  // gives 1.
  const int limit = std::max(1, std::min(request.timeout, config_.local.max_execution_time));
  const bool network = request.allow_network && config_.network.allow_network;

  support::SubprocessOptions options;
  const ResourceLimits& bounds = config_.limits;
  // The workspace root is the folder bound writable and work_dir the start folder, matching the
  // --bind and --chdir pair checked in isolation_test.
  options.argv = isolated_argv({"/bin/bash", "-c", request.code}, workspace_root_, work_dir, network,
                               config_.isolation.allow_unisolated, bounds);
  options.env = isolated_env(workspace_root_);
  options.cwd = work_dir;
  options.timeout_seconds = static_cast<double>(limit);
  options.max_output_bytes = static_cast<size_t>(bounds.max_output_bytes);

  support::SubprocessResult run;
  // Only a start failure becomes a failed result; any other exception leaves the task.
  try {
    run = co_await support::run_subprocess_async(std::move(options));
  } catch (const support::SubprocessError& e) {
    co_return failed(e.what());
  }
  ExecutionResult result;
  result.stdout_text = std::move(run.stdout_text);
  result.stderr_text = std::move(run.stderr_text);
  result.exit_code = run.returncode;
  // The branches run in priority order: a timeout wins even when output was also cut or the exit
  // code is nonzero.
  if (run.timed_out) {
    result.error = "Command timed out after " + std::to_string(limit) + " seconds";
  } else if (run.stdout_truncated > 0 || run.stderr_truncated > 0) {
    result.error = "Command output exceeded the limit of " + std::to_string(bounds.max_output_bytes) +
                   " bytes per stream";
  } else if (run.returncode == -SIGXFSZ || run.returncode == kShellSignalBase + SIGXFSZ) {
    result.error = "Command exceeded the file size limit of " + std::to_string(bounds.max_file_size_bytes) + " bytes";
  } else if (run.returncode != 0) {
    result.error = "Command exited with code " + std::to_string(run.returncode);
  } else {
    // success is set only here; every earlier branch leaves it false while still keeping output
    // and exit code.
    result.success = true;
  }
  co_return result;
}

}  // namespace orvo_agent_harness::toolkits::code_execution::executors::local
