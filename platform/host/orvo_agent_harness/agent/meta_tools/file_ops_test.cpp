/*
 * Runs file_read against a fake executor whose workspace is a fresh temporary folder. One test
 * checks the size limit and each refusal message; the other races a second thread that keeps
 * swapping a workspace folder for a link to an outside folder, and requires that no read ever
 * returns the outside file's text.
 */
#include "orvo_agent_harness/agent/meta_tools/file_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "orvo_agent_harness/agent/meta_tools/testing/run_tool.hpp"
#include "orvo_agent_harness/toolkits/code_execution/testing/fake_executor.hpp"
#include "support/fs.hpp"

namespace orvo_agent_harness::agent::meta_tools {
namespace {

class FileReadTest : public ::testing::Test {
 protected:
  support::Value read(const std::string& path, std::size_t max_bytes = kDefaultFileReadMaxBytes) {
    // Builds a new tool each call, so every read can use its own limit.
    return testing::run_tool(create_file_read_tool(std::nullopt, max_bytes), executor, {{"path", path}});
  }
  // The text read at `path`, or the error's text.
  std::string attempt(const std::string& path, std::size_t max_bytes = kDefaultFileReadMaxBytes) {
    try {
      return read(path, max_bytes).get<std::string>();
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  support::TempDir dir{"s10read"};
  std::shared_ptr<toolkits::code_execution::testing::FakeExecutor> executor =
      std::make_shared<toolkits::code_execution::testing::FakeExecutor>(dir.path());
};

TEST_F(FileReadTest, ReadsFilesUpToTheLimitAndRefusesTheRest) {
  std::ofstream(dir.path() / "ten.txt") << "0123456789";
  std::filesystem::create_directory(dir.path() / "folder");
  // A named pipe with no writer; reading it must be refused quickly instead of blocking.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read("ten.txt", 10), "0123456789");
  EXPECT_EQ(attempt("ten.txt", 9), "File too large: ten.txt (over the limit of 9 bytes)");
  EXPECT_EQ(attempt("missing.txt"), "File not found: missing.txt");
  EXPECT_EQ(attempt("ten.txt/x"), "File not found: ten.txt/x");
  EXPECT_EQ(attempt("folder"), "Not a file: folder");
  EXPECT_EQ(attempt("pipe"), "Not a file: pipe");  // and does not wait for a writer
  EXPECT_EQ(kDefaultFileReadMaxBytes, 1u << 20);
}

TEST_F(FileReadTest, SwappingAFolderForALinkNeverLeadsOutside) {
  // Another process swaps folder "d" of the workspace for a link to a folder
  // outside, and back, as fast as it can, while file_read("d/f") runs.
  support::TempDir outside("s10outside");
  std::ofstream(outside.path() / "f") << "SECRET";
  const std::filesystem::path ws = dir.path();
  std::filesystem::create_directory(ws / "real");
  std::ofstream(ws / "real" / "f") << "inside";
  std::filesystem::create_directory_symlink(outside.path(), ws / "link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const auto d = ws / "d";
    while (!stop) {
      std::error_code ec;
      // Rename errors are ignored so the loop keeps swapping whatever state the names are in.
      std::filesystem::rename(ws / "real", d, ec);
      std::filesystem::rename(d, ws / "real", ec);
      std::filesystem::rename(ws / "link", d, ec);
      std::filesystem::rename(d, ws / "link", ec);
    }
  });
  // 5000 tries give the swap many chances to land between the path steps of a read.
  for (int i = 0; i < 5000; ++i) {
    const std::string got = attempt("d/f");
    if (got == "SECRET") {
      ADD_FAILURE() << "read outside the workspace at try " << i;
      break;
    }
    // Between swaps "d" may be missing, the real folder, or the link, which is refused as leading
    // outside.
    EXPECT_TRUE(got == "inside" || got == "File not found: d/f" || got == "Path is outside the workspace: d/f") << got;
  }
  // The flag must be set before join, or join would wait forever.
  stop = true;
  swapper.join();
}

}  // namespace
}  // namespace orvo_agent_harness::agent::meta_tools
