// The subprocess test executor: a fixed runner script drives the test module.
#include "orvo_agent_harness/toolkits/code_execution/executors/test_executor.hpp"

#include <fstream>
#include <utility>

#include "orvo_agent_harness/toolkits/code_execution/executors/isolation.hpp"
#include "support/fs.hpp"
#include "support/subprocess.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors {
namespace {

// The runner, the test module and the skill file are written side by side in one fresh folder for
// each run.
constexpr const char* kPython = "/usr/bin/python3.11";
constexpr const char* kSkillFile = "skill_under_test.md";
constexpr const char* kTestFile = "test_skill.py";
constexpr const char* kRunnerFile = "run_skill_tests.py";

// Loads test_skill.py by path (the interpreter runs isolated: -I leaves the
// folder off sys.path) and calls its test functions in order.
constexpr const char* kRunner = R"(import importlib.util
import sys
import traceback

found = importlib.util.spec_from_file_location("test_skill", "test_skill.py")
module = importlib.util.module_from_spec(found)
try:
    found.loader.exec_module(module)
except BaseException:
    print("ERROR test_skill.py")
    traceback.print_exc()
    sys.exit(2)
failed = 0
for name, value in list(vars(module).items()):
    if name.startswith("test") and callable(value):
        try:
            value()
            print("PASSED " + name)
        except BaseException:
            failed += 1
            print("FAILED " + name)
            traceback.print_exc()
sys.exit(1 if failed else 0)
)";

// A failed open or write throws std::runtime_error, which ends run_tests before any subprocess
// starts.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

SubprocessCodeExecutor::SubprocessCodeExecutor(double timeout_seconds, bool allow_network, bool allow_unisolated,
                                               ResourceLimits limits)
    : timeout_seconds_(timeout_seconds),
      allow_network_(allow_network),
      allow_unisolated_(allow_unisolated),
      limits_(limits) {}

SubprocessCodeExecutor::~SubprocessCodeExecutor() = default;

runtime::Task<TestRunResult> SubprocessCodeExecutor::run_tests(std::string skill_content, std::string test_code,
                                                               std::string /*skill_name*/) {
  support::TempDir dir("skill_test_");
  // The folder is both the sandbox's writable workspace and its start folder, so the runner finds
  // test_skill.py by a relative path.
  const std::filesystem::path ws = dir.path();
  write_file(ws / kSkillFile, skill_content);
  write_file(ws / kTestFile, test_code);
  write_file(ws / kRunnerFile, kRunner);

  support::SubprocessOptions options;
  // -I makes the interpreter ignore PYTHON environment variables and the user site folder; -B
  // keeps it from writing .pyc files.
  options.argv = isolated_argv({kPython, "-I", "-B", kRunnerFile}, ws, ws, allow_network_, allow_unisolated_, limits_);
  options.env = isolated_env(ws);
  options.cwd = ws;
  options.timeout_seconds = timeout_seconds_;
  options.max_output_bytes = static_cast<size_t>(limits_.max_output_bytes);
  // Unlike LocalExecutor, a SubprocessError is not caught here and reaches the caller.
  support::SubprocessResult run = co_await support::run_subprocess_async(std::move(options));

  TestRunResult result;
  // The runner exits 0 only when the module loaded and no test raised, 1 on a failed test and 2
  // when loading failed; a timeout or a cut stream also blocks passing.
  result.passed = run.returncode == 0 && !run.timed_out && run.stdout_truncated == 0 && run.stderr_truncated == 0;
  result.stdout_text = std::move(run.stdout_text);
  result.stderr_text = std::move(run.stderr_text);
  // Appended straight after whatever stderr the run left, with no newline between.
  if (run.timed_out) *result.stderr_text += "Test run timed out after " + support::py_float_repr(timeout_seconds_) + " seconds";
  co_return result;
}

}  // namespace orvo_agent_harness::toolkits::code_execution::executors
