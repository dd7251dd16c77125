// The subprocess test executor: runs a small test module against a skill's
// content in an isolated Python subprocess (Debian's /usr/bin/python3.11).
#pragma once

#include <optional>
#include <string>

#include "orvo_agent_harness/toolkits/code_execution/config.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors {

// How a test run ended: `passed` when every test function returned; the
// interpreter's output otherwise holds the failures' tracebacks.
struct TestRunResult {
  bool passed = false;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
};

class SubprocessCodeExecutor {
 public:
  // `timeout_seconds` bounds each run (fraction kept); `allow_network` false
  // runs it with no network; `allow_unisolated` lets runs go without
  // bubblewrap where it cannot run (otherwise they are refused); `limits`
  // bound each run as they bound the local executor's commands.
  explicit SubprocessCodeExecutor(double timeout_seconds = 30.0, bool allow_network = false,
                                  bool allow_unisolated = false, ResourceLimits limits = {});
  virtual ~SubprocessCodeExecutor();

  // In a fresh temporary folder: writes `skill_content` to
  // "skill_under_test.md" and `test_code` to "test_skill.py", then runs every
  // top-level function of the test module whose name starts with "test", in
  // one isolated subprocess under the time limit. Output: "PASSED <name>" /
  // "FAILED <name>" lines on stdout, tracebacks on stderr; a run that ran out
  // of time is not passed and its stderr ends with
  // "Test run timed out after <seconds> seconds"; a run whose output passed
  // limits.max_output_bytes on a stream is not passed either (the cut is
  // marked in that stream's text). The folder is removed
  // before the result is given. `skill_name` only labels the run.
  // Throws IsolationUnavailableError (see isolation.hpp),
  // std::invalid_argument for a bound below 1 and support::SubprocessError
  // when the interpreter cannot be started.
  virtual runtime::Task<TestRunResult> run_tests(std::string skill_content, std::string test_code,
                                                 std::string skill_name);

  double timeout_seconds() const { return timeout_seconds_; }
  bool allow_network() const { return allow_network_; }

 private:
  double timeout_seconds_;
  bool allow_network_;
  bool allow_unisolated_;
  ResourceLimits limits_;
};

}  // namespace orvo_agent_harness::toolkits::code_execution::executors
