#include "orvo_agent_harness/toolkits/code_execution/executors/isolation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvo_agent_harness::toolkits::code_execution::executors {
namespace {

bool has(const std::vector<std::string>& argv, const std::vector<std::string>& run) {
  return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
}

TEST(IsolationTest, CommandLineConfinesTheCommand) {
  if (!bubblewrap_usable()) GTEST_SKIP() << "bubblewrap cannot isolate commands on this machine";
  for (const bool network : {false, true}) {
    const auto argv = isolated_argv({"/bin/bash", "-c", "echo hi"}, "/w", "/w/sub", network, false);
    EXPECT_EQ(argv.front(), "/usr/bin/bwrap");
    EXPECT_TRUE(has(argv, {"--ro-bind", "/", "/"}));
    EXPECT_TRUE(has(argv, {"--bind", "/w", "/w"}));
    EXPECT_TRUE(has(argv, {"--chdir", "/w/sub"}));
    EXPECT_TRUE(has(argv, {"--unshare-pid"}));
    EXPECT_TRUE(has(argv, {"--cap-drop", "ALL"}));
    EXPECT_EQ(has(argv, {"--unshare-net"}), !network) << network;
    EXPECT_TRUE(has(argv, {"--", "/bin/bash", "-c", "echo hi"}));
    EXPECT_EQ(argv.back(), "echo hi");
  }
}

TEST(IsolationTest, EnvironmentHoldsNothingOfTheHost) {
  EXPECT_EQ(isolated_env("/w"), (std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                                          "HOME=/w", "LANG=C.UTF-8", "TMPDIR=/tmp"}));
}

}  // namespace
}  // namespace orvo_agent_harness::toolkits::code_execution::executors
