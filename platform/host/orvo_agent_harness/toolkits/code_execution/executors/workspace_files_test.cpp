/*
 * Checks open_in_workspace against one tree built in a temporary folder: a file, a subfolder, a
 * relative and an absolute directory link inside, a link to /etc, a link that climbs two levels
 * and a link to itself. Each case names a path and the one text its outcome must turn into: the
 * normal-form relative path, "OUTSIDE" for OutsideWorkspaceError, or an errno name for
 * std::system_error, so one table covers successes and both kinds of failure.
 */
#include "orvo_agent_harness/toolkits/code_execution/executors/workspace_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "support/fs.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors {
namespace {

TEST(WorkspaceFilesTest, OpensWhatLiesInsideAndNothingOutside) {
  support::TempDir dir("s10beneath");
  const std::filesystem::path ws = dir.path();
  std::filesystem::create_directories(ws / "src" / "deep");
  std::ofstream(ws / "src" / "a.py") << "a";
  // "deep" is relative, so it resolves from src to src/deep; "src/near/../a.py" then climbs out of
  // src/deep back to src.
  std::filesystem::create_directory_symlink("deep", ws / "src" / "near");
  std::filesystem::create_directory_symlink(ws / "src", ws / "src_abs");
  std::filesystem::create_directory_symlink("/etc", ws / "etc_link");
  // From src, "../.." reaches the workspace's parent, so anything walked through up2 leads
  // outside.
  std::filesystem::create_directory_symlink("../..", ws / "src" / "up2");
  // The link names itself, so following it never ends until the link bound gives ELOOP.
  std::filesystem::create_symlink("loop", ws / "loop");
  const std::string outside = "OUTSIDE";
  struct Case {
    std::string path;
    std::string relative;  // or "OUTSIDE", or an errno name
  };
  const Case cases[] = {
      {"", "."},
      {"src/a.py", "src/a.py"},
      {"./src//deep/../a.py", "src/a.py"},
      {"src/near/../a.py", "src/a.py"},  // ".." after a link leaves the link's target
      {"src_abs/a.py", "src/a.py"},      // an absolute link into the workspace
      {(ws / "src/a.py").string(), "src/a.py"},
      {"missing/../src/a.py", "src/a.py"},
      {"missing/x/../../src", "src"},
      {"..", outside},
      {"src/../../x", outside},
      {"etc_link/passwd", outside},
      {"missing/../etc_link", outside},
      {"src/up2/x", outside},
      {"/etc/passwd", outside},
      {(ws / "../x").string(), outside},
      {"missing.txt", "ENOENT"},
      {"src/a.py/x", "ENOTDIR"},
      {"loop", "ELOOP"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = open_in_workspace(ws, c.path, O_RDONLY).relative.string();
    } catch (const OutsideWorkspaceError& e) {
      // The message carries the path exactly as passed, not its resolved form.
      EXPECT_EQ(std::string(e.what()), "Path is outside the workspace: " + c.path);
      got = outside;
    } catch (const std::system_error& e) {
      const int err = e.code().value();
      // Any other errno becomes the whole message, so an unexpected error shows up in the
      // mismatch.
      got = err == ENOENT ? "ENOENT" : err == ENOTDIR ? "ENOTDIR" : err == ELOOP ? "ELOOP" : e.what();
    }
    EXPECT_EQ(got, c.relative) << c.path;
  }
}

}  // namespace
}  // namespace orvo_agent_harness::toolkits::code_execution::executors
