/*
 * Checks the argument list and environment that isolated_argv and isolated_env build, without
 * running any command. The argv test skips when bubblewrap_usable reports false, then for both
 * network settings looks for runs of arguments with has(), so each check pins flag order and
 * adjacency as well as presence. The environment test compares the whole list exactly, so any
 * added or reordered variable fails it.
 */
#include "orvo_agent_harness/toolkits/code_execution/executors/isolation.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "support/fs.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors {
namespace {

// True when `run` occurs in `argv` as one contiguous run in the same order, so a flag that is
// separated from its value does not count.
bool has(const std::vector<std::string>& argv, const std::vector<std::string>& run) {
  return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
}

TEST(IsolationTest, CommandLineConfinesTheCommand) {
  if (!bubblewrap_usable()) GTEST_SKIP() << "bubblewrap cannot isolate commands on this machine";
  support::TempDir ws("s10iso");
  const std::string w = ws.path().string();
  ResourceLimits limits;
  // Each limit gets a distinct value so every flag below can be traced to its field, e.g.
  // --fsize=11 from max_file_size_bytes and --size 44 on both tmpfs mounts.
  limits.max_file_size_bytes = 11;
  limits.max_address_space_bytes = 22;
  limits.max_processes = 33;
  limits.tmp_size_bytes = 44;
  for (const bool network : {false, true}) {
    const auto argv = isolated_argv({"/bin/bash", "-c", "echo hi"}, w, w + "/sub", network, false, limits);
    // Run as root, the list starts with setpriv dropping to uid and gid 65534 before bwrap; run as
    // any other user, bwrap comes first.
    EXPECT_EQ(argv.front(), ::geteuid() == 0 ? "/usr/bin/setpriv" : "/usr/bin/bwrap");
    EXPECT_EQ(has(argv, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                         "/usr/bin/bwrap"}),
              ::geteuid() == 0);
    EXPECT_TRUE(has(argv, {"--unshare-user", "--uid", "65534", "--gid", "65534", "--disable-userns"}));
    // The host root is never bound whole; only chosen paths such as /usr and the linker cache are
    // bound read-only.
    EXPECT_FALSE(has(argv, {"--ro-bind", "/", "/"}));
    EXPECT_TRUE(has(argv, {"--ro-bind", "/usr", "/usr"}));
    EXPECT_TRUE(has(argv, {"--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache"}));
    EXPECT_TRUE(has(argv, {"--size", "44", "--tmpfs", "/tmp"}));
    EXPECT_TRUE(has(argv, {"--size", "44", "--tmpfs", "/dev/shm", "--remount-ro", "/dev"}));
    EXPECT_TRUE(has(argv, {"--bind", w, w}));
    EXPECT_TRUE(has(argv, {"--chdir", w + "/sub"}));
    EXPECT_TRUE(has(argv, {"--unshare-pid"}));
    EXPECT_TRUE(has(argv, {"--cap-drop", "ALL"}));
    EXPECT_EQ(has(argv, {"--unshare-net"}), !network) << network;
    EXPECT_TRUE(has(argv, {"--", "/usr/bin/prlimit", "--core=0", "--fsize=11", "--as=22", "--nproc=33", "--",
                           "/bin/bash", "-c", "echo hi"}));
    EXPECT_EQ(argv.back(), "echo hi");
    // No argument may start with /home, so no home folder of the host is bound in; rfind at
    // position 0 tests the prefix.
    for (const auto& a : argv) EXPECT_EQ(a.rfind("/home", 0), std::string::npos) << a;
  }
}

TEST(IsolationTest, EnvironmentHoldsNothingOfTheHost) {
  EXPECT_EQ(isolated_env("/w"), (std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                                          "HOME=/w", "LANG=C.UTF-8", "TMPDIR=/tmp"}));
}

}  // namespace
}  // namespace orvo_agent_harness::toolkits::code_execution::executors
