/*
 * Tests ToolWrapper around the file-read tool, with a FakeExecutor rooted in a fresh temporary
 * directory. Each call runs on its own paused event loop, where no executor is current, and the
 * helper checks that none is left current after the wrapper returns. The fixture writes notes.txt
 * holding "hello" and a symlink "link" that points outside the directory. The tests cover a plain
 * read, the exact error-plus-suggestion texts for missing and outside paths, and propagation of
 * the error when smart errors are off.
 */
#include "orvo_agent_harness/agent/skills/evolution/execution/tool_wrapper.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "orvo_agent_harness/agent/meta_tools/file_ops.hpp"
#include "orvo_agent_harness/toolkits/code_execution/testing/fake_executor.hpp"
#include "runtime/event_loop.hpp"
#include "support/fs.hpp"

namespace orvo_agent_harness::agent::skills::evolution::execution {
namespace {

namespace executors = toolkits::code_execution::executors;
using toolkits::code_execution::testing::FakeExecutor;

// The check runs inside the task, after the await, because the executor is current per running
// task; it fails if the wrapper leaves its executor set.
runtime::Task<support::Value> call(std::shared_ptr<chat::BaseTool> tool, support::Value args) {
  support::Value out = co_await tool->run(std::move(args));
  EXPECT_FALSE(executors::_executor_var.try_get().has_value());  // nothing left current
  co_return out;
}

// A new loop per call keeps tasks and current executors from carrying over between cases.
support::Value run(std::shared_ptr<chat::BaseTool> tool, support::Value args) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(call(std::move(tool), std::move(args)));
}

class ToolWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.path() / "notes.txt") << "hello";
    // The link's target is absolute and lies outside the workspace; the "link" cases below expect
    // it to be refused as outside.
    std::filesystem::create_symlink("/etc/passwd", dir.path() / "link");
  }
  support::TempDir dir{"s7wrap"};
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>(dir.path());
};

TEST_F(ToolWrapperTest, RunsTheToolWithItsExecutorWhereNoneIsCurrent) {
  auto tool = std::make_shared<ToolWrapper>(meta_tools::create_file_read_tool(), executor, true);
  EXPECT_EQ(tool->name, "file_read");
  EXPECT_EQ(run(tool, {{"path", "notes.txt"}}), "hello");
}

TEST_F(ToolWrapperTest, SmartErrorsBecomeMessages) {
  auto tool = std::make_shared<ToolWrapper>(meta_tools::create_file_read_tool(), executor, true);
  struct Case {
    const char* path;
    std::string message;
  };
  // "missing/../link" is refused even though "missing" does not exist, and "missing/../notes.txt"
  // still reads "hello", so ".." through a directory that does not exist is accepted whenever the
  // result stays inside the workspace.
  const Case cases[] = {
      {"missing.txt",
       "Error: File not found: missing.txt\nSuggestion: Check the path; the glob tool lists the files that exist."},
      {"../outside", "Error: Path is outside the workspace: ../outside\nSuggestion: Use a path inside the workspace, "
                     "relative to its root."},
      {"/etc/passwd", "Error: Path is outside the workspace: /etc/passwd\nSuggestion: Use a path inside the "
                      "workspace, relative to its root."},
      {"link", "Error: Path is outside the workspace: link\nSuggestion: Use a path inside the workspace, relative to "
               "its root."},
      {"missing/../link", "Error: Path is outside the workspace: missing/../link\nSuggestion: Use a path inside the "
                          "workspace, relative to its root."},
      {"missing/../notes.txt", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(tool, {{"path", c.path}}), c.message) << c.path;
}

TEST_F(ToolWrapperTest, WithoutSmartErrorsTheErrorPropagates) {
  auto tool = std::make_shared<ToolWrapper>(meta_tools::create_file_read_tool(), executor, false);
  // With smart errors off, the read tool's file-not-found error reaches the caller as a
  // std::runtime_error instead of text.
  EXPECT_THROW(run(tool, {{"path", "missing.txt"}}), std::runtime_error);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::execution
