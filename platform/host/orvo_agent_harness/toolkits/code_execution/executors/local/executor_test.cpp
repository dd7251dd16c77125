#include "orvo_agent_harness/toolkits/code_execution/executors/local/executor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/event_loop.hpp"
#include "support/fs.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors::local {
namespace {


runtime::Task<ExecutionResult> run_in(std::shared_ptr<LocalExecutor> executor, ExecutionContext request, bool enter) {
  if (enter) co_await executor->aenter();
  ExecutionResult r = co_await executor->execute_bash(std::move(request));
  if (enter) co_await executor->aexit(nullptr);
  co_return r;
}

class LocalExecutorTest : public ::testing::Test {
 protected:
  ExecutionResult run(const std::string& code, int timeout = 10, bool enter = true,
                      std::optional<std::filesystem::path> work_dir = std::nullopt) {
    auto executor = std::make_shared<LocalExecutor>(config, dir.path());
    ExecutionContext request;
    request.code = code;
    request.timeout = timeout;
    request.workspace_root = dir.path();
    request.work_dir = work_dir.value_or(dir.path());
    request.session_id = "val_test";
    runtime::EventLoop loop(runtime::Clock::paused);
    return loop.run_until_complete(run_in(executor, request, enter));
  }

  support::TempDir dir{"s7local"};
  ExecutionConfig config;
};

TEST_F(LocalExecutorTest, ReportsOutputAndExitStatus) {
  const ExecutionResult ok = run("echo out; echo err >&2");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.stdout_text, "out\n");
  EXPECT_EQ(ok.stderr_text, "err\n");
  EXPECT_EQ(ok.error, std::nullopt);

  const ExecutionResult bad = run("echo nope >&2; exit 4");
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.exit_code, 4);
  EXPECT_EQ(bad.stderr_text, "nope\n");
  EXPECT_EQ(bad.error, "Command exited with code 4");
}

TEST_F(LocalExecutorTest, OnlyTheWorkspaceIsWritable) {
  const ExecutionResult r = run("touch made && (touch /usr/escaped 2>/dev/null && echo wrote || echo refused)");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.stdout_text, "refused\n");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "made"));
  EXPECT_FALSE(std::filesystem::exists("/usr/escaped"));
}

TEST_F(LocalExecutorTest, NoNetworkOwnPidsAndCleanEnvironment) {
  ::setenv("S7_HOST_SECRET", "hidden", 1);
  const ExecutionResult r =
      run("tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '; echo \"pid=$$\"; echo \"${S7_HOST_SECRET:-none}\"; "
          "echo \"$HOME\"");
  ::unsetenv("S7_HOST_SECRET");
  EXPECT_TRUE(r.success) << r.stderr_text.value_or("");
  EXPECT_EQ(r.stdout_text, "lo\npid=2\nnone\n" + dir.path().string() + "\n");
}

TEST_F(LocalExecutorTest, TimeoutKillsTheCommand) {
  const ExecutionResult r = run("sleep 30", 1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Command timed out after 1 seconds");
}

TEST_F(LocalExecutorTest, RefusesWhenClosedOrOutsideTheWorkspace) {
  EXPECT_EQ(run("true", 10, false).error, "Executor is not open");
  const ExecutionResult outside = run("true", 10, true, "/usr");
  EXPECT_FALSE(outside.success);
  EXPECT_EQ(outside.error, "Working directory is outside the workspace: /usr");
}

}  // namespace
}  // namespace orvo_agent_harness::toolkits::code_execution::executors::local
