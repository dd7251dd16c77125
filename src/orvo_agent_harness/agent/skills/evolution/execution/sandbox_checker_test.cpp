/*
 * Tests of the sandbox dry run. A scoped toolkit seam swaps the subprocess test executor and the
 * local executor for fakes that write every call into one shared Recorder. Each test drives
 * dry_run_skill on a paused event loop, then compares the recorded event order, requests, time
 * limits, workspace state and captured log lines with what the header promises. The fixture
 * declares the seam before the checker, because the checker builds its test executor in its
 * constructor. A last group runs against the real toolkit and is skipped where bubblewrap cannot
 * isolate commands.
 */
#include "orvo_agent_harness/agent/skills/evolution/execution/sandbox_checker.hpp"

#include <gtest/gtest.h>

#include "orvo_agent_harness/toolkits/code_execution/executors/isolation.hpp"

#include <map>

#include "runtime/testing/cancel.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/sleep.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"

// The embedded interpreter lives until the process ends and is never
// finalised; its allocations are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }

namespace orvo_agent_harness::agent::skills::evolution::execution {
namespace {

namespace code_execution = toolkits::code_execution;
namespace executors = toolkits::code_execution::executors;
using core::SkillRecord;
using support::Value;

// Logger name that every captured warning and info line must carry; tests compare whole lines, so
// a rename breaks them.
constexpr const char* kLogger = "orvo_agent_harness.agent.skills.evolution.execution.sandbox_checker";
// The exact byte-compile test the dry run must hand to run_tests; compared character by character.
constexpr const char* kSyntaxTest =
    "import py_compile\n\n\ndef test_syntax():\n    py_compile.compile(\"skill_under_test.md\", doraise=True)\n";

// Everything the fakes saw, in order.
struct Recorder {
  // One entry per fake call ("local", "enter", "exec <command>", "exit", "run_tests"); whole
  // sequences are compared to prove both order and that nothing ran after a failure.
  std::vector<std::string> events;
  struct TestCall {
    std::string content, test_code, name;
  };
  std::vector<TestCall> test_calls;
  // One entry per checker constructed while the seam is active, holding the unrounded limit.
  std::vector<double> test_executor_timeouts;
  // max_execution_time of each local executor config, i.e. the whole seconds derived from the
  // limit.
  std::vector<int> config_limits;
  std::vector<executors::ExecutionContext> requests;
  // Last folder passed to make_local_executor; tests check afterwards that it no longer exists.
  std::filesystem::path workspace;
  // Taken inside aexit: true proves the folder is removed only after the scope was left.
  bool workspace_existed_at_exit = false;
  bool exit_saw_error = false;

  // What run_tests returns; the default is a pass with empty stdout and stderr.
  executors::TestRunResult test_result{true, std::string(), std::string()};
  std::map<std::string, executors::ExecutionResult> results;  // by command; default success
  // execute_bash throws std::runtime_error("executor broke") for exactly this command.
  std::string throwing_command;
  // aexit's return value; true makes the scope's exit report the error as handled.
  bool exit_handles = false;
  runtime::Event* block_on = nullptr;  // execute_bash waits on it
};

class FakeTestExecutor : public executors::SubprocessCodeExecutor {
 public:
  explicit FakeTestExecutor(Recorder* r) : r_(r) {}
  // Records the call and returns the canned result; nothing is compiled.
  runtime::Task<executors::TestRunResult> run_tests(std::string content, std::string test_code,
                                                    std::string name) override {
    r_->events.push_back("run_tests");
    r_->test_calls.push_back({content, test_code, name});
    co_return r_->test_result;
  }

 private:
  Recorder* r_;
};

class FakeLocalExecutor : public executors::local::LocalExecutor {
 public:
  FakeLocalExecutor(Recorder* r, const code_execution::ExecutionConfig& config, const std::filesystem::path& ws)
      : LocalExecutor(config, ws), r_(r) {}
  // Returns the fake itself so that the dry run's execute_bash calls reach this object.
  runtime::Task<executors::CodeExecutorPtr> aenter() override {
    r_->events.push_back("enter");
    co_return shared_from_this();
  }
  // Records whether an error reached the exit and whether the workspace still existed at that
  // moment.
  runtime::Task<bool> aexit(std::exception_ptr error) override {
    r_->events.push_back("exit");
    r_->exit_saw_error = static_cast<bool>(error);
    r_->workspace_existed_at_exit = std::filesystem::is_directory(r_->workspace);
    co_return r_->exit_handles;
  }
  // Recording comes before blocking and throwing, so a command that hangs or throws still shows up
  // in events and requests.
  runtime::Task<executors::ExecutionResult> execute_bash(executors::ExecutionContext request) override {
    r_->events.push_back("exec " + request.code);
    r_->requests.push_back(request);
    if (r_->block_on) co_await r_->block_on->wait();
    if (request.code == r_->throwing_command) throw std::runtime_error("executor broke");
    auto it = r_->results.find(request.code);
    if (it != r_->results.end()) co_return it->second;
    executors::ExecutionResult ok;
    ok.success = true;
    co_return ok;
  }

 private:
  Recorder* r_;
};

// Besides building fakes, both factories assert the contract: network is never allowed, and the
// workspace is an existing folder when the local executor is made.
SandboxToolkit fakes(Recorder* r) {
  SandboxToolkit t;
  t.make_test_executor = [r](double timeout, bool allow_network) {
    EXPECT_FALSE(allow_network);
    r->test_executor_timeouts.push_back(timeout);
    return std::make_shared<FakeTestExecutor>(r);
  };
  t.make_local_executor = [r](const code_execution::ExecutionConfig& config, const std::filesystem::path& ws) {
    r->events.push_back("local");
    EXPECT_FALSE(config.network.allow_network);
    r->config_limits.push_back(config.local.max_execution_time);
    r->workspace = ws;
    EXPECT_TRUE(std::filesystem::is_directory(ws));
    return std::make_shared<FakeLocalExecutor>(r, config, ws);
  };
  return t;
}

SkillRecord skill(std::string content, std::vector<Value> steps = {}) {
  SkillRecord s;
  s.name = "demo";
  s.content = std::move(content);
  s.verification_steps = std::move(steps);
  return s;
}

// A verification step that is a mapping with only a "command" key.
Value step(const char* command) { return Value{{"command", command}}; }

runtime::Task<SandboxResult> dry_run(const SandboxChecker* checker, SkillRecord s) {
  co_return co_await checker->dry_run_skill(std::move(s));
}

// Each call gets its own loop with a paused clock, so nothing waits in real time; the checker must
// outlive the run.
SandboxResult run(const SandboxChecker& checker, SkillRecord s) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(dry_run(&checker, std::move(s)));
}

class SandboxCheckerTest : public ::testing::Test {
 protected:
  Recorder rec;
  // Declared before checker, since members initialise in order: the checker's constructor must
  // already see the fake test executor.
  ScopedSandboxToolkit seam{fakes(&rec)};
  SandboxChecker checker{10.0};
  support::LogCapture logs;
};

// ---- static analysis ---------------------------------------------------------

TEST_F(SandboxCheckerTest, AstAnalysisCases) {
  struct Case {
    const char* what;
    std::string code;
    bool passed;
    std::string message;
  };
  // Only calls by plain name are flagged, with no scope resolution, so a user function named exec
  // still fails; in the breadth-first case the module-level exec is found before the eval nested
  // inside f.
  const Case cases[] = {
      {"plain code", "x = 1\nprint(x)", true, "AST analysis passed"},
      {"direct eval", "eval('1')", false,
       "HighRiskOperation: Use of 'eval' is strictly prohibited.\n```python\neval(...)\n```"},
      {"attribute calls and bare references pass", "f = eval\nobj.exec('x')\nbuiltins.eval('1')\ng = [exec]", true,
       "AST analysis passed"},
      {"own function named exec is flagged", "def exec(x):\n    return x\n\nexec(1)", false,
       "HighRiskOperation: Use of 'exec' is strictly prohibited.\n```python\nexec(...)\n```"},
      {"breadth-first: the call nearer the root wins", "def f():\n    eval('b')\n\nexec('a')", false,
       "HighRiskOperation: Use of 'exec' is strictly prohibited.\n```python\nexec(...)\n```"},
      {"syntax error with snippet", "a = 1\n\ndef f(:\n    pass", false,
       "SyntaxError: invalid syntax at line 3\n```python\ndef f(:\n```"},
      {"message of the parser kept", "x = [\n1,\n", false,
       "SyntaxError: '[' was never closed at line 1\n```python\nx = [\n```"},
      {"snippet line counted by the text's line breaks", "x = 1\n\x0c\n)", false,
       "SyntaxError: unmatched ')' at line 3\n```python\n\n```"},
      {"other parser error", std::string("x = 1\n\0", 7), false,
       "ParseError: source code string cannot contain null bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checker._run_ast_analysis(c.code), SandboxResult(c.passed, c.message)) << c.what;
  }
  // The static analysis must not log, whatever its result.
  EXPECT_TRUE(logs.records().empty());
}

TEST(SyntaxErrorMessageTest, SnippetOnlyForAnExistingLine) {
  struct Case {
    std::optional<long long> lineno;
    std::string message;
  };
  const Case cases[] = {
      {2, "SyntaxError: bad at line 2\n```python\nb\n```"},
      {std::nullopt, "SyntaxError: bad at line None"},
      {0, "SyntaxError: bad at line 0"},
      {4, "SyntaxError: bad at line 4"},
      {-1, "SyntaxError: bad at line -1"},
  };
  for (const auto& c : cases) EXPECT_EQ(_syntax_error_message("a\nb\nc\n", "bad", c.lineno), c.message);
}

// ---- code blocks ---------------------------------------------------------------

TEST_F(SandboxCheckerTest, ContentWithoutExactPythonFenceIsNotChecked) {
  // Only an exact "```python" fence followed by a line feed and closed later opens a block; none
  // of these do, so their eval is never analysed and the run passes.
  const char* contents[] = {
      "no code at all",
      "```Python\neval('x')\n```",
      "```py\neval('x')\n```",
      "```python3\neval('x')\n```",
      "```python \neval('x')\n```",
      "```python\r\neval('x')\r\n```",
      "```python\neval('x')\n",
  };
  for (const char* content : contents) {
    logs.clear();
    EXPECT_EQ(run(checker, skill(content)), SandboxResult(true, "Passed")) << content;
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO " + std::string(kLogger) +
                                                     ": Dry-run sandbox passed securely for demo"})
        << content;
  }
  // Without blocks no syntax test runs, and without steps no executor is created.
  EXPECT_TRUE(rec.test_calls.empty());
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(SandboxCheckerTest, BlocksAreJoinedAndSyntaxTestedOnce) {
  EXPECT_EQ(run(checker, skill("intro\n```python\na = 1\n```\ntext\n```python\nb = 2\n```\n")),
            SandboxResult(true, "Passed"));
  ASSERT_EQ(rec.test_calls.size(), 1u);
  // The two blocks, without their final line feeds, joined by one empty line.
  EXPECT_EQ(rec.test_calls[0].content, "a = 1\n\nb = 2");
  EXPECT_EQ(rec.test_calls[0].test_code, kSyntaxTest);
  EXPECT_EQ(rec.test_calls[0].name, "demo");
}

TEST_F(SandboxCheckerTest, LargeSkillTextsGiveTheirBlocksNotAnEngineError) {
  std::string filler;
  while (filler.size() < 20'000'000) filler += "Some prose of the skill, ``` and ```python without a line feed.\n";
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> tested;  // the joined code, when blocks are found
  };
  const Case cases[] = {
      {"20 MB before a block", filler + "```python\nx = 1\n```\n", {"x = 1"}},
      {"a closed block, then an unclosed fence and 20 MB", "```python\ny = 2\n```\n```python\n" + filler,
       {"y = 2"}},
      {"an unclosed fence and 20 MB", "```python\n" + filler, {}},
  };
  for (const Case& c : cases) {
    rec.test_calls.clear();
    EXPECT_EQ(run(checker, skill(c.content)), SandboxResult(true, "Passed")) << c.what;
    std::vector<std::string> tested;
    for (const auto& call : rec.test_calls) tested.push_back(call.content);
    EXPECT_EQ(tested, c.tested) << c.what;
  }
}

TEST_F(SandboxCheckerTest, FailedStaticAnalysisStopsBeforeAnythingRuns) {
  const SandboxResult r = run(checker, skill("```python\na = 1\n```\n```python\ndef f(:\n```", {step("echo hi")}));
  const std::string message = "SyntaxError: invalid syntax at line 3\n```python\ndef f(:\n```";
  EXPECT_EQ(r, SandboxResult(false, message));
  // The failed analysis stops the run before the syntax test and before the step "echo hi".
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARNING " + std::string(kLogger) +
                                                   ": AST Static Analysis failed for demo: " + message});
}

TEST_F(SandboxCheckerTest, FailedSyntaxTestReportsStderrElseStdout) {
  struct Case {
    std::optional<std::string> out, err;
    std::string message, log;
  };
  // Non-empty stderr wins; empty stderr falls back to stdout; with stderr absent, the empty stdout
  // leaves the message bare. The log always shows stdout and stderr, printing an absent one as
  // None.
  const Case cases[] = {
      {"o", "boom", "Syntax Check Failed: boom", "Dry-run syntax check failed for demo:\no\nboom"},
      {"only stdout", "", "Syntax Check Failed: only stdout", "Dry-run syntax check failed for demo:\nonly stdout\n"},
      {"", std::nullopt, "Syntax Check Failed: ", "Dry-run syntax check failed for demo:\n\nNone"},
  };
  for (const auto& c : cases) {
    logs.clear();
    rec.events.clear();
    rec.test_result = {false, c.out, c.err};
    EXPECT_EQ(run(checker, skill("```python\nx = 1\n```", {step("echo hi")})), SandboxResult(false, c.message));
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log});
    // A failed syntax test ends the run before any executor is created for the step.
    EXPECT_EQ(rec.events, std::vector<std::string>{"run_tests"});
  }
}

// ---- verification steps -----------------------------------------------------------

TEST_F(SandboxCheckerTest, NoStepsCreateNoExecutor) {
  EXPECT_EQ(run(checker, skill("```python\nx = 1\n```")), SandboxResult(true, "Passed"));
  EXPECT_EQ(rec.events, std::vector<std::string>{"run_tests"});
}

TEST_F(SandboxCheckerTest, EmptyCommandsAreSkippedButTheScopeRuns) {
  // No step has a non-empty command (empty mapping, null, empty string, other key), yet the
  // executor is still made, entered and exited.
  const std::vector<Value> steps = {Value::object(), Value{{"command", nullptr}}, step(""), Value{{"other", 1}}};
  EXPECT_EQ(run(checker, skill("text", steps)), SandboxResult(true, "Passed"));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"local", "enter", "exit"}));
  // The folder still exists at exit and is gone afterwards.
  EXPECT_TRUE(rec.workspace_existed_at_exit);
  EXPECT_FALSE(std::filesystem::exists(rec.workspace));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Dry-run sandbox passed securely for demo"});
}

TEST_F(SandboxCheckerTest, InlineScriptsAreRefusedBeforeAnythingRuns) {
  // Blanks may be tabs or several spaces, the name may carry a path, and the call may follow other
  // commands.
  const char* refused[] = {
      "python -c 'print(1)'",
      "python3 -c \"import os\"",
      "node\t-c  'x'",
      "cd sub && /usr/bin/python3 -c 'x'",
      "echo hi; python  -c \"x\"",
  };
  for (const char* command : refused) {
    rec.events.clear();
    logs.clear();
    const SandboxResult r = run(checker, skill("text", {step("echo first"), step(command), step("echo later")}));
    EXPECT_EQ(r, SandboxResult(false,
                               "HighRiskOperation: Inline script execution via bash (`python -c`) is strictly "
                               "prohibited to prevent AST bypasses.\n```bash\n" +
                                   std::string(command) + "\n```"))
        << command;
    // The refusal comes when its step is reached: the first step has already run, the third never
    // runs, and the scope is still left.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"local", "enter", "exec echo first", "exit"})) << command;
    // This refusal is the one failure that logs no warning.
    EXPECT_TRUE(logs.records().empty()) << command;
    EXPECT_FALSE(std::filesystem::exists(rec.workspace));
  }
}

TEST_F(SandboxCheckerTest, CommandsNotMatchingTheInlinePatternRun) {
  // Each variant breaks one part of the refused form: the interpreter name, blanks, -c, blanks,
  // then a quote; matching is case-sensitive.
  const char* allowed[] = {
      "python -c'x'",         // no blank between -c and the quote
      "python -c x'y'",       // something else between -c and the quote
      "python -u -c 'x'",     // another option after the name
      "PYTHON -c 'x'",        // capitals
      "pythonx-c 'x'",        // no blank after the name
      "python script.py -c",  // no quote
  };
  for (const char* command : allowed) {
    rec.events.clear();
    EXPECT_EQ(run(checker, skill("text", {step(command)})), SandboxResult(true, "Passed")) << command;
    EXPECT_EQ(rec.events, (std::vector<std::string>{"local", "enter", "exec " + std::string(command), "exit"}));
  }
}

TEST_F(SandboxCheckerTest, FirstFailingCommandEndsTheRun) {
  executors::ExecutionResult failed;
  failed.success = false;
  failed.stderr_text = "";
  rec.results["false"] = failed;
  const SandboxResult r = run(checker, skill("text", {step("true"), step("false"), step("never")}));
  // Empty stderr falls back to error, which is absent here, giving "None"; the log shows the
  // command, the stderr and the error.
  EXPECT_EQ(r, SandboxResult(false, "Verification Step Failed: None"));
  EXPECT_EQ(rec.events, (std::vector<std::string>{"local", "enter", "exec true", "exec false", "exit"}));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Skill demo verification step failed or rejected: false\n\nNone"});
  EXPECT_FALSE(std::filesystem::exists(rec.workspace));

  failed.stderr_text = "bad thing\n";
  failed.error = "Command exited with code 1";
  rec.results["false"] = failed;
  // A non-empty stderr is used verbatim, trailing line feed included, even when an error is also
  // set.
  EXPECT_EQ(run(checker, skill("text", {step("false")})), SandboxResult(false, "Verification Step Failed: bad thing\n"));
  failed.stderr_text.reset();
  rec.results["false"] = failed;
  EXPECT_EQ(run(checker, skill("text", {step("false")})),
            SandboxResult(false, "Verification Step Failed: Command exited with code 1"));
}

// Every request gets the whole-second limit, network off, the temporary folder as both root and
// working directory, and session "val_" plus the skill name.
TEST_F(SandboxCheckerTest, RequestsCarryWorkspaceSessionAndWholeSeconds) {
  EXPECT_EQ(run(checker, skill("text", {step("one"), step("two")})), SandboxResult(true, "Passed"));
  ASSERT_EQ(rec.requests.size(), 2u);
  for (const auto& request : rec.requests) {
    EXPECT_EQ(request.timeout, 10);
    EXPECT_FALSE(request.allow_network);
    EXPECT_EQ(request.workspace_root, rec.workspace);
    EXPECT_EQ(request.work_dir, rec.workspace);
    EXPECT_EQ(request.session_id, "val_demo");
  }
  EXPECT_EQ(rec.requests[0].code, "one");
  EXPECT_EQ(rec.requests[1].code, "two");
}

TEST_F(SandboxCheckerTest, TimeLimitIsKeptForTheTestAndTruncatedForCommands) {
  struct Case {
    double limit;
    int seconds;
  };
  // Truncation toward zero: 2.7 gives 2 and 0.5 gives 0, while the test executor keeps the
  // fraction.
  for (const Case c : {Case{10.0, 10}, Case{2.7, 2}, Case{0.5, 0}}) {
    rec.test_executor_timeouts.clear();
    rec.config_limits.clear();
    rec.requests.clear();
    // Built while the seam is active, so its test executor comes from the fake factory and is
    // recorded.
    SandboxChecker limited(c.limit);
    EXPECT_EQ(limited._timeout_seconds, c.limit);
    EXPECT_EQ(rec.test_executor_timeouts, std::vector<double>{c.limit});
    EXPECT_EQ(run(limited, skill("text", {step("one")})), SandboxResult(true, "Passed"));
    EXPECT_EQ(rec.config_limits, std::vector<int>{c.seconds});
    ASSERT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(rec.requests[0].timeout, c.seconds);
  }
}

TEST_F(SandboxCheckerTest, ErrorsLeaveTheScopeRemoveTheWorkspaceAndPropagate) {
  rec.throwing_command = "explode";
  try {
    run(checker, skill("text", {step("explode"), step("never")}));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "executor broke");
  }
  // After the throw the scope is still left, the next step never runs, and the workspace is
  // removed only after the exit.
  EXPECT_EQ(rec.events, (std::vector<std::string>{"local", "enter", "exec explode", "exit"}));
  EXPECT_TRUE(rec.exit_saw_error);
  EXPECT_TRUE(rec.workspace_existed_at_exit);
  EXPECT_FALSE(std::filesystem::exists(rec.workspace));
  EXPECT_TRUE(logs.records().empty());

  // A step that is not a mapping, or a command that is not a string, raises TypeError inside the
  // entered scope, which still exits.
  for (const Value& bad : {Value("not a mapping"), Value{{"command", 5}}}) {
    rec.events.clear();
    EXPECT_THROW(run(checker, skill("text", {bad})), support::TypeError) << bad.dump();
    EXPECT_EQ(rec.events, (std::vector<std::string>{"local", "enter", "exit"}));
    EXPECT_FALSE(std::filesystem::exists(rec.workspace));
  }
}

// Even when the exit reports the error handled, it reaches the caller and no pass line is logged.
TEST_F(SandboxCheckerTest, ErrorHandledByTheScopeExitStillReachesTheCaller) {
  rec.throwing_command = "explode";
  rec.exit_handles = true;
  EXPECT_THROW(run(checker, skill("text", {step("explode"), step("never")})), std::runtime_error);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"local", "enter", "exec explode", "exit"}));
  EXPECT_FALSE(std::filesystem::exists(rec.workspace));
  EXPECT_TRUE(logs.records().empty());  // in particular no "passed" line
}

// The Event is never set, so the "slow" command waits forever; one second on the paused clock lets
// the dry run reach that wait before it is cancelled. The test requires the cancel helper's result
// to be true.
runtime::Task<bool> cancel_mid_step(const SandboxChecker* checker, Recorder* rec) {
  runtime::Event never;
  rec->block_on = &never;
  auto handle = runtime::spawn(checker->dry_run_skill(skill("text", {step("slow"), step("never")})));
  co_await runtime::sleep(1.0);
  co_return co_await runtime::testing::cancel_and_await(handle);
}

TEST_F(SandboxCheckerTest, CancellationLeavesTheScopeAndRemovesTheWorkspace) {
  for (const bool exit_handles : {false, true}) {
    // A fresh Recorder each round also clears block_on, which would otherwise point at the
    // previous round's finished Event.
    rec = Recorder{};
    rec.exit_handles = exit_handles;
    logs.clear();
    runtime::EventLoop loop(runtime::Clock::paused);
    EXPECT_TRUE(loop.run_until_complete(cancel_mid_step(&checker, &rec))) << exit_handles;
    EXPECT_EQ(rec.events, (std::vector<std::string>{"local", "enter", "exec slow", "exit"})) << exit_handles;
    EXPECT_TRUE(rec.exit_saw_error);
    EXPECT_FALSE(std::filesystem::exists(rec.workspace));
    EXPECT_TRUE(logs.records().empty()) << exit_handles;
  }
}

TEST_F(SandboxCheckerTest, NonFiniteTimeLimitRaisesWhenStepsNeedIt) {
  SandboxChecker nan_limit(std::nan(""));
  // With no steps the whole seconds are never needed, so a NaN limit still passes.
  EXPECT_EQ(run(nan_limit, skill("text")), SandboxResult(true, "Passed"));
  EXPECT_THROW(run(nan_limit, skill("text", {step("x")})), std::invalid_argument);
  SandboxChecker huge(1e300);
  // A huge finite limit is clamped to INT_MAX whole seconds instead of raising.
  EXPECT_EQ(run(huge, skill("text", {step("x")})), SandboxResult(true, "Passed"));
  EXPECT_EQ(rec.config_limits.back(), INT_MAX);
}

// ---- the real toolkit ------------------------------------------------------------

runtime::Task<SandboxResult> real_run(SkillRecord s) {
  // No seam is active here, so the checker uses the real toolkit.
  SandboxChecker checker(30.0);
  co_return co_await checker.dry_run_skill(std::move(s));
}

SandboxResult run_real(SkillRecord s) {
  // Real subprocesses need the real clock.
  runtime::EventLoop loop(runtime::Clock::real);
  return loop.run_until_complete(real_run(std::move(s)));
}

TEST(SandboxCheckerRealTest, PassingSkillRunsItsChecksIsolated) {
  if (!orvo_agent_harness::toolkits::code_execution::executors::bubblewrap_usable()) GTEST_SKIP() << "bubblewrap cannot isolate commands on this machine";
  // The first step checks a writable workspace and a read-only /usr inside the isolation; the
  // second reads /etc/passwd.
  EXPECT_EQ(run_real(skill("```python\ndef add(a, b):\n    return a + b\n```",
                           {step("touch out && test -f out && test ! -w /usr"), step("grep -q root /etc/passwd")})),
            SandboxResult(true, "Passed"));
}

TEST(SandboxCheckerRealTest, CompileErrorBeyondTheParserFailsTheSyntaxTest) {
  if (!orvo_agent_harness::toolkits::code_execution::executors::bubblewrap_usable()) GTEST_SKIP() << "bubblewrap cannot isolate commands on this machine";
  // "return 1" parses, so the static analysis passes, but byte-compiling rejects it; the traceback
  // arrives through stderr.
  const SandboxResult r = run_real(skill("```python\nreturn 1\n```"));
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second.rfind("Syntax Check Failed: Traceback", 0), 0u) << r.second;
  EXPECT_NE(r.second.find("'return' outside function"), std::string::npos) << r.second;
}

TEST(SandboxCheckerRealTest, FloodedOutputIsCutInTheResultAndTheWarning) {
  if (!orvo_agent_harness::toolkits::code_execution::executors::bubblewrap_usable()) GTEST_SKIP() << "bubblewrap cannot isolate commands on this machine";
  support::LogCapture logs;
  // 52428800 bytes of "x" go to stderr; keeping the per-stream limit of 1048576 leaves 52428800 -
  // 1048576 = 51380224 bytes reported as cut.
  const char* command = "head -c 52428800 /dev/zero | tr '\\0' x >&2";
  const std::string kept(code_execution::ResourceLimits{}.max_output_bytes, 'x');
  const std::string stderr_text = kept + "\n... [output truncated: 51380224 bytes more]";
  EXPECT_EQ(run_real(skill("no code", {step(command)})),
            SandboxResult(false, "Verification Step Failed: " + stderr_text));
  // The warning adds the executor's error about the limit after the cut stderr.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARNING " + std::string(kLogger) +
                                                   ": Skill demo verification step failed or rejected: " + command +
                                                   "\n" + stderr_text +
                                                   "\nCommand output exceeded the limit of 1048576 bytes per stream"});
}

TEST(SandboxCheckerRealTest, FailingCommandReportsItsStderr) {
  if (!orvo_agent_harness::toolkits::code_execution::executors::bubblewrap_usable()) GTEST_SKIP() << "bubblewrap cannot isolate commands on this machine";
  // The real stderr is passed through verbatim, trailing line feed included.
  EXPECT_EQ(run_real(skill("no code", {step("ls /nonexistent")})),
            SandboxResult(false, "Verification Step Failed: ls: cannot access '/nonexistent': No such file or directory\n"));
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::execution
