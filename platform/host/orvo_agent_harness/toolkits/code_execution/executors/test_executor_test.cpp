/*
 * Runs SubprocessCodeExecutor end to end with the network off, checking a passing test, a failing
 * one with the compiler's report, a run that runs out of time and a blocked connection. The
 * default test module compiles skill_under_test.md as Python, so the skill content alone decides
 * pass or fail. Each run uses its own executor on a paused-clock event loop, and each test skips
 * when bubblewrap cannot isolate commands.
 */
#include "orvo_agent_harness/toolkits/code_execution/executors/test_executor.hpp"

#include <gtest/gtest.h>

#include "orvo_agent_harness/toolkits/code_execution/executors/isolation.hpp"

#include "runtime/event_loop.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors {
namespace {

// With doraise, py_compile raises on a syntax error, which the runner prints as "FAILED
// test_syntax" with a traceback on stderr.
constexpr const char* kSyntaxTest =
    "import py_compile\n\n\ndef test_syntax():\n    py_compile.compile(\"skill_under_test.md\", doraise=True)\n";

runtime::Task<TestRunResult> run(std::shared_ptr<SubprocessCodeExecutor> executor, std::string content,
                                 std::string test_code) {
  co_return co_await executor->run_tests(std::move(content), std::move(test_code), "demo");
}

// Every call builds its own executor with the network off.
TestRunResult run_tests(double timeout, std::string content, std::string test_code = kSyntaxTest) {
  auto executor = std::make_shared<SubprocessCodeExecutor>(timeout, false);
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(run(executor, std::move(content), std::move(test_code)));
}

TEST(SubprocessCodeExecutorTest, CompilingContentPasses) {
  if (!bubblewrap_usable()) GTEST_SKIP() << "bubblewrap cannot isolate commands on this machine";
  const TestRunResult r = run_tests(30.0, "x = 1\nprint(x)\n");
  EXPECT_TRUE(r.passed) << r.stderr_text.value_or("");
  EXPECT_EQ(r.stdout_text, "PASSED test_syntax\n");
  // stderr is present and empty, not absent.
  EXPECT_EQ(r.stderr_text, "");
}

TEST(SubprocessCodeExecutorTest, SyntaxErrorFailsWithTheCompilerReport) {
  if (!bubblewrap_usable()) GTEST_SKIP() << "bubblewrap cannot isolate commands on this machine";
  const TestRunResult r = run_tests(30.0, "def f(:\n    pass\n");
  EXPECT_FALSE(r.passed);
  EXPECT_EQ(r.stdout_text, "FAILED test_syntax\n");
  EXPECT_NE(r.stderr_text->find("SyntaxError"), std::string::npos) << *r.stderr_text;
  EXPECT_NE(r.stderr_text->find("skill_under_test.md"), std::string::npos) << *r.stderr_text;
}

TEST(SubprocessCodeExecutorTest, RunOutOfTimeIsNotPassed) {
  if (!bubblewrap_usable()) GTEST_SKIP() << "bubblewrap cannot isolate commands on this machine";
  // 0.3 s is far below the 30 s sleep, so the run is killed, and the message shows the limit as
  // 0.3, the way it was given.
  const TestRunResult r = run_tests(0.3, "", "import time\n\ndef test_slow():\n    time.sleep(30)\n");
  EXPECT_FALSE(r.passed);
  const std::string tail = "Test run timed out after 0.3 seconds";
  ASSERT_GE(r.stderr_text->size(), tail.size());
  EXPECT_EQ(r.stderr_text->substr(r.stderr_text->size() - tail.size()), tail);
}

TEST(SubprocessCodeExecutorTest, TestsHaveNoNetwork) {
  if (!bubblewrap_usable()) GTEST_SKIP() << "bubblewrap cannot isolate commands on this machine";
  // With no network the connection cannot be made, so the call raises an OSError, whose traceback
  // goes to stderr.
  const TestRunResult r = run_tests(
      30.0, "", "import socket\n\ndef test_net():\n    socket.create_connection(('1.1.1.1', 53), timeout=2)\n");
  EXPECT_FALSE(r.passed);
  EXPECT_NE(r.stderr_text->find("OSError"), std::string::npos) << *r.stderr_text;
}

}  // namespace
}  // namespace orvo_agent_harness::toolkits::code_execution::executors
