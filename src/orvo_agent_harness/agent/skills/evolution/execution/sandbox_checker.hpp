// Sandbox dry run of an evolved skill: before the host accepts an evolution,
// the skill's Python code blocks are statically analysed (they must parse and
// must not call eval or exec), byte-compiled in an isolated subprocess, and
// its verification commands are run one by one in a fresh temporary
// workspace with the network off and a time limit.
//
// [INPUT]
// - toolkits.code_execution (POS: the host's code-execution toolkit):
//   SubprocessCodeExecutor.run_tests, ExecutionConfig, LocalExecutor with
//   execute_bash, ExecutionContext
// - embedded CPython's ast module (POS: the syntax tree of the code blocks)
//
// [OUTPUT]
// - SandboxChecker: the dry run, `dry_run_skill`, and its static analysis
// - SandboxResult: (pass flag, message)
//
// [POS]
// The evolution side's last gate before an evolved skill is accepted.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"
#include "orvo_agent_harness/toolkits/code_execution/config.hpp"
#include "orvo_agent_harness/toolkits/code_execution/executors/local/executor.hpp"
#include "orvo_agent_harness/toolkits/code_execution/executors/test_executor.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::skills::evolution::execution {

// A pass flag and a message. A failure message starts with the name of the
// failed check: "SyntaxError: ", "ParseError: ", "HighRiskOperation: ",
// "Syntax Check Failed: " or "Verification Step Failed: "; a pass of the
// whole dry run reads "Passed".
using SandboxResult = std::pair<bool, std::string>;

class SandboxChecker {
 public:
  // A checker with a time limit in seconds. Builds its test executor once:
  // a SubprocessCodeExecutor with this limit (fraction kept) and no network.
  explicit SandboxChecker(double timeout_seconds = 10.0);

  // The dry run, cheapest check first, stopping at the first failure:
  // 1. the "```python" blocks of `skill.content`, joined with one empty line,
  //    go through _run_ast_analysis, then through one byte-compile test in an
  //    isolated subprocess ("Syntax Check Failed: " + its stderr, else stdout);
  //    no blocks: neither runs;
  // 2. each verification step's "command" (none or empty: skipped) is refused
  //    when it runs an inline interpreter script (python/python3/node -c
  //    followed by a quote; "HighRiskOperation: ..."), else run in a fresh
  //    temporary folder through the local executor with the time limit's
  //    whole seconds ("Verification Step Failed: " + stderr, else the error).
  //    The executor scope is left and the folder removed before any result.
  // Passes with "Passed" and an info line; failures log a warning except the
  // inline-script refusal. Errors of the toolkit, of the temporary folder, of
  // a step that is not a mapping (support::TypeError) and cancellation reach
  // the caller unchanged, after the scope was left and the folder removed,
  // also when the scope's exit reports them handled: a run in which one
  // happened never passes.
  // A time limit that is NaN or infinite raises std::invalid_argument /
  // std::overflow_error once verification steps need its whole seconds.
  // The skill is not changed. REQUIRES: the checker outlives the call.
  runtime::Task<SandboxResult> dry_run_skill(evolution::core::SkillRecord skill) const;

  // Static analysis of a Python text with the ast module: "SyntaxError: <msg>
  // at line <n>" (plus the offending line as a ```python snippet when line n
  // exists), "ParseError: <error>" for any other parser error, or
  // "HighRiskOperation: Use of '<id>' is strictly prohibited.\n```python\n
  // <id>(...)\n```" for the first call of eval or exec by plain name found
  // breadth-first from the root; else (true, "AST analysis passed").
  // Synchronous, logs nothing; parser errors never propagate, an error of the
  // tree walk does (std::runtime_error "<PythonType>: <message>").
  SandboxResult _run_ast_analysis(std::string_view code) const;

  // The time limit as given.
  const double _timeout_seconds;
  // The subprocess test executor of every dry run of this checker.
  const std::shared_ptr<toolkits::code_execution::executors::SubprocessCodeExecutor> _test_executor;
};

// Module-private, declared here for the module's tests: the syntax-error
// message "SyntaxError: <msg> at line <n>" (n "None" when absent), followed by
// "\n```python\n<line n>\n```" when n is at least 1 and at most the number of
// lines of `code` (split at its line breaks).
std::string _syntax_error_message(std::string_view code, std::string_view msg, std::optional<long long> lineno);

// Test seam: how a checker obtains the toolkit's executors. Empty functions
// mean the real toolkit.
struct SandboxToolkit {
  std::function<std::shared_ptr<toolkits::code_execution::executors::SubprocessCodeExecutor>(
      double timeout_seconds, bool allow_network)>
      make_test_executor;
  std::function<std::shared_ptr<toolkits::code_execution::executors::local::LocalExecutor>(
      const toolkits::code_execution::ExecutionConfig& config, const std::filesystem::path& workspace)>
      make_local_executor;
};

// While alive, checkers built and dry runs started use `toolkit`. Instances
// nest; the innermost wins. Not thread-safe: for tests.
class ScopedSandboxToolkit {
 public:
  explicit ScopedSandboxToolkit(SandboxToolkit toolkit);
  ~ScopedSandboxToolkit();
  ScopedSandboxToolkit(const ScopedSandboxToolkit&) = delete;
  ScopedSandboxToolkit& operator=(const ScopedSandboxToolkit&) = delete;

 private:
  SandboxToolkit toolkit_;
  const SandboxToolkit* previous_;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::execution
