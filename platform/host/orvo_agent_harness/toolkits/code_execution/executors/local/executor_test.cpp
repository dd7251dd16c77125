#include "orvo_agent_harness/toolkits/code_execution/executors/local/executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "orvo_agent_harness/toolkits/code_execution/executors/isolation.hpp"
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
  void SetUp() override {
    if (!bubblewrap_usable()) GTEST_SKIP() << "bubblewrap cannot isolate commands on this machine";
  }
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
  // Also when the host runs as root: the command keeps no capability, so it
  // cannot make the read-only file system writable again.
  const ExecutionResult r = run(
      "touch made && grep CapEff /proc/self/status && mount -o remount,rw / 2>/dev/null; "
      "mount -o remount,rw /usr 2>/dev/null; (touch /usr/escaped 2>/dev/null && echo wrote || echo refused)");
  std::filesystem::remove("/usr/escaped");
  EXPECT_TRUE(r.success) << r.stderr_text.value_or("");
  EXPECT_EQ(r.stdout_text, "CapEff:\t0000000000000000\nrefused\n");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "made"));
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

// Whether a process whose command line is exactly `argv` still runs
// (zombies count as gone); a kill lands asynchronously, so this waits up to
// 5 s for it to go.
bool still_running(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  for (int i = 0; i < 500; ++i) {
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      const bool zombie = close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
      if (text == wanted && !zombie) found = true;
    }
    if (!found) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(LocalExecutorTest, TimeoutKillsTheCommandAndWhatItStarted) {
  const ExecutionResult r = run("sleep 971 & sleep 30", 1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Command timed out after 1 seconds");
  EXPECT_FALSE(still_running({"sleep", "971"}));
}

TEST_F(LocalExecutorTest, WhatTheCommandLeftRunningEndsWithIt) {
  const ExecutionResult r = run("sleep 972 >/dev/null 2>&1 &");
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(still_running({"sleep", "972"}));
}

TEST_F(LocalExecutorTest, RefusesWhenClosedOrOutsideTheWorkspace) {
  EXPECT_EQ(run("true", 10, false).error, "Executor is not open");
  const ExecutionResult outside = run("true", 10, true, "/usr");
  EXPECT_FALSE(outside.success);
  EXPECT_EQ(outside.error, "Working directory is outside the workspace: /usr");
}

}  // namespace
}  // namespace orvo_agent_harness::toolkits::code_execution::executors::local
