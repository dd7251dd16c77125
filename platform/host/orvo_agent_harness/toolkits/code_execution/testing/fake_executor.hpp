// A code executor for tests: a named workspace, and commands that are only
// recorded (each succeeds with empty output).
#pragma once

#include <string>
#include <vector>

#include "orvo_agent_harness/toolkits/code_execution/executors/base.hpp"

namespace orvo_agent_harness::toolkits::code_execution::testing {

class FakeExecutor : public executors::CodeExecutor {
 public:
  explicit FakeExecutor(std::filesystem::path root = "/fake") : root_(std::move(root)) {}

  runtime::Task<executors::ExecutionResult> execute_bash(executors::ExecutionContext request) override {
    commands.push_back(request.code);
    executors::ExecutionResult result;
    result.success = true;
    result.stdout_text = "";
    result.stderr_text = "";
    co_return result;
  }
  std::filesystem::path workspace_root() const override { return root_; }

  std::vector<std::string> commands;

 private:
  std::filesystem::path root_;
};

}  // namespace orvo_agent_harness::toolkits::code_execution::testing
