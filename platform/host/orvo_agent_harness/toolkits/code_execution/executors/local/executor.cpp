// The local executor: isolated bash commands through the subprocess runner.
#include "orvo_agent_harness/toolkits/code_execution/executors/local/executor.hpp"

#include <algorithm>
#include <string>

#include "orvo_agent_harness/toolkits/code_execution/executors/isolation.hpp"
#include "support/subprocess.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors::local {
namespace {

// True when `inner` is `outer` or lies below it (both made absolute and
// normal, symbolic links resolved as far as they exist).
bool is_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  std::error_code ec;
  const auto o = std::filesystem::weakly_canonical(outer, ec);
  if (ec) return false;
  const auto i = std::filesystem::weakly_canonical(inner, ec);
  if (ec) return false;
  auto oi = o.begin();
  auto ii = i.begin();
  for (; oi != o.end(); ++oi, ++ii) {
    if (oi->empty()) continue;  // trailing separator
    if (ii == i.end() || *oi != *ii) return false;
  }
  return true;
}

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

runtime::Task<CodeExecutorPtr> LocalExecutor::aenter() {
  open_ = true;
  co_return shared_from_this();
}

runtime::Task<bool> LocalExecutor::aexit(std::exception_ptr /*error*/) {
  open_ = false;
  co_return false;
}

runtime::Task<ExecutionResult> LocalExecutor::execute_bash(ExecutionContext request) {
  if (!open_) co_return failed("Executor is not open");
  const std::filesystem::path work_dir = request.work_dir.empty() ? workspace_root_ : request.work_dir;
  if (!is_within(workspace_root_, work_dir)) {
    co_return failed("Working directory is outside the workspace: " + work_dir.string());
  }
  const int limit = std::max(1, std::min(request.timeout, config_.local.max_execution_time));
  const bool network = request.allow_network && config_.network.allow_network;

  support::SubprocessOptions options;
  options.argv = isolated_argv({"/bin/bash", "-c", request.code}, workspace_root_, work_dir, network,
                               config_.isolation.allow_unisolated);
  options.env = isolated_env(workspace_root_);
  options.cwd = work_dir;
  options.timeout_seconds = static_cast<double>(limit);

  support::SubprocessResult run;
  try {
    run = co_await support::run_subprocess_async(std::move(options));
  } catch (const support::SubprocessError& e) {
    co_return failed(e.what());
  }
  ExecutionResult result;
  result.stdout_text = std::move(run.stdout_text);
  result.stderr_text = std::move(run.stderr_text);
  result.exit_code = run.returncode;
  if (run.timed_out) {
    result.error = "Command timed out after " + std::to_string(limit) + " seconds";
  } else if (run.returncode != 0) {
    result.error = "Command exited with code " + std::to_string(run.returncode);
  } else {
    result.success = true;
  }
  co_return result;
}

}  // namespace orvo_agent_harness::toolkits::code_execution::executors::local
