/*
 * Checks the glob and grep tools against a small temporary workspace served by a fake executor.
 * The workspace holds a README, two Python files at two depths, and a symbolic link to a folder
 * outside the workspace. Each test runs a tool through run_tool, which makes the fixture's
 * executor current, so relative paths resolve against the temporary folder. Results are compared
 * as whole strings, which also pins their sort order, their paths relative to the workspace root
 * and their line numbers.
 */
#include "orvo_agent_harness/agent/meta_tools/file_search.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "orvo_agent_harness/agent/meta_tools/workspace_paths.hpp"
#include "orvo_agent_harness/agent/meta_tools/testing/run_tool.hpp"
#include "orvo_agent_harness/toolkits/code_execution/testing/fake_executor.hpp"
#include "support/fs.hpp"

namespace orvo_agent_harness::agent::meta_tools {
namespace {

class FileSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "src" / "deep");
    std::ofstream(dir.path() / "README.md") << "intro\nTODO: write\n";
    std::ofstream(dir.path() / "src" / "a.py") << "x = 1\n# TODO later\n";
    std::ofstream(dir.path() / "src" / "deep" / "b.py") << "y = 2\n";
    // The link leads out of the workspace, so every case below that names it expects
    // OutsideWorkspaceError rather than a listing.
    std::filesystem::create_directory_symlink("/etc", dir.path() / "etc_link");
  }
  support::Value run(std::shared_ptr<chat::BaseTool> tool, support::Value args) {
    return testing::run_tool(std::move(tool), executor, std::move(args));
  }
  support::TempDir dir{"s7search"};
  // dir is declared before executor, and members are built in declaration order, so the folder
  // exists when the executor takes its path.
  std::shared_ptr<toolkits::code_execution::testing::FakeExecutor> executor =
      std::make_shared<toolkits::code_execution::testing::FakeExecutor>(dir.path());
};

TEST_F(FileSearchTest, GlobMatchesNamesInTheWorkspace) {
  auto glob = create_glob_tool();
  EXPECT_EQ(glob->name, "glob");
  // '*' matches across '/', so both Python files match from the root, and src/a.py sorts before
  // src/deep/b.py.
  EXPECT_EQ(run(glob, {{"pattern", "*.py"}}), "src/a.py\nsrc/deep/b.py");
  // A path narrows the search, but results stay relative to the workspace root, not to the given
  // folder.
  EXPECT_EQ(run(glob, {{"pattern", "*.py"}, {"path", "src/deep"}}), "src/deep/b.py");
  EXPECT_EQ(run(glob, {{"pattern", "passwd"}}), "No files found");
  EXPECT_THROW(run(glob, {{"pattern", "*"}, {"path", "etc_link"}}), OutsideWorkspaceError);
  // 'missing' does not exist, yet the '..' still lands on the link, which is refused like the
  // direct path.
  EXPECT_THROW(run(glob, {{"pattern", "*"}, {"path", "missing/../etc_link"}}), OutsideWorkspaceError);
}

TEST_F(FileSearchTest, GrepFindsLinesInTheWorkspace) {
  auto grep = create_grep_tool();
  EXPECT_EQ(grep->name, "grep");
  // Files come in sorted order, so README.md comes before src/a.py, and each line number counts
  // from 1.
  EXPECT_EQ(run(grep, {{"pattern", "TODO"}}), "README.md:2:TODO: write\nsrc/a.py:2:# TODO later");
  EXPECT_EQ(run(grep, {{"pattern", "nothing here"}}), "No matches found");
  EXPECT_THROW(run(grep, {{"pattern", "x"}, {"path", "../"}}), OutsideWorkspaceError);
  EXPECT_THROW(run(grep, {{"pattern", "root"}, {"path", "missing/../etc_link"}}), OutsideWorkspaceError);
  // The same '..' after a missing folder that reached the link above reaches src here, which stays
  // inside the workspace and is searched.
  EXPECT_EQ(run(grep, {{"pattern", "TODO"}, {"path", "missing/../src"}}), "src/a.py:2:# TODO later");
}

}  // namespace
}  // namespace orvo_agent_harness::agent::meta_tools
