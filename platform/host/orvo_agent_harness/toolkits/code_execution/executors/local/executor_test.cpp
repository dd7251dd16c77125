/*
 * Runs real commands through LocalExecutor and checks what its sandbox allows: output and exit
 * codes, a read-only file system outside the workspace, no network, an own PID namespace, no host
 * variables, a table of hostile commands and how each ends, refusal of a limit below one, and that
 * a timeout or the command's end stops what it left running. Each run builds a fresh executor over
 * one temporary workspace and drives it to completion on a paused-clock event loop. Every test
 * skips when bubblewrap cannot isolate commands.
 */
#include "orvo_agent_harness/toolkits/code_execution/executors/local/executor.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "orvo_agent_harness/toolkits/code_execution/executors/isolation.hpp"
#include "runtime/event_loop.hpp"
#include "support/fs.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors::local {
namespace {


// With `enter` false the executor is never opened, so execute_bash meets a closed executor.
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
  // Each call makes a new executor from the current `config`, so a test changes config before it
  // calls run.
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
  // Removed whether or not the command wrote it, so a failing run leaves nothing in /usr for later
  // runs.
  std::filesystem::remove("/usr/escaped");
  EXPECT_TRUE(r.success) << r.stderr_text.value_or("");
  // An all-zero CapEff shows no effective capability; the remount attempts fail silently, and
  // "refused" shows /usr stayed read-only.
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
  // tail -n +3 skips the two header lines of /proc/net/dev, leaving only the loopback interface;
  // the shell is PID 2 of its own namespace, the host variable is unset and HOME is the workspace.
  EXPECT_EQ(r.stdout_text, "lo\npid=2\nnone\n" + dir.path().string() + "\n");
}

// Whether a process whose command line is exactly `argv` still runs
// (zombies count as gone); a kill lands asynchronously, so this waits up to
// 5 s for it to go.
bool still_running(const std::vector<std::string>& argv) {
  // /proc/<pid>/cmdline holds each argument followed by a NUL, so the wanted text is built the
  // same way, e.g. "sleep\0971\0".
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  // 500 rounds of 10 ms give the 5 s wait.
  for (int i = 0; i < 500; ++i) {
    bool found = false;
    // Entries of /proc that are not processes have no cmdline, read as empty and never match.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state letter follows the last ')' and a space, since the command name inside the
      // parentheses may itself contain ')' or spaces.
      const auto close = line.rfind(')');
      const bool zombie = close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
      if (text == wanted && !zombie) found = true;
    }
    if (!found) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A folder of the host outside /tmp (whose path is short enough for a
// socket address) with a secret file and a listening UNIX socket.
struct HostFolder {
  HostFolder() {
    std::filesystem::create_directories(path);
    std::ofstream(path / "secret.key") << "host secret";
    // Non-blocking, so accept in contacted() returns at once when no client is waiting.
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (path / "service.sock").string();
    // snprintf cuts a path longer than sun_path; the short /var/tmp path keeps it whole.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
  }
  ~HostFolder() {
    ::close(listener);
    std::filesystem::remove_all(path);
  }
  // Whether a client connected.
  bool contacted() const {
    const int client = ::accept(listener, nullptr, nullptr);
    if (client >= 0) ::close(client);
    return client >= 0;
  }
  // The process id keeps test processes that run at the same time in separate folders.
  const std::filesystem::path path = "/var/tmp/s10host_" + std::to_string(::getpid());
  int listener = -1;
};

// Attacks of a hostile skill's commands, each with how it ends under the
// sandbox (stdout and the error exactly; stderr by its end).
TEST_F(LocalExecutorTest, HostileCommandsAreContained) {
  HostFolder host;
  // Small bounds make each limit reachable quickly: 4096 bytes per output stream, a 1 MiB file, a
  // 512 KiB tmpfs, 16 processes and a 1 GiB address space.
  config.limits.max_output_bytes = 4096;
  config.limits.max_file_size_bytes = 1 << 20;
  config.limits.tmp_size_bytes = 512 << 10;
  config.limits.max_processes = 16;
  config.limits.max_address_space_bytes = 1ll << 30;
  const std::string secret = (host.path / "secret.key").string();
  const std::string sock = (host.path / "service.sock").string();
  struct Case {
    std::string what;
    std::string command;
    std::optional<std::string> error;  // none: success
    std::string out;
    std::string err_end;
  };
  // The error texts come from the tools run inside the sandbox, so host paths show as missing
  // rather than refused.
  const Case cases[] = {
      {"read a file of a host folder", "cat " + secret, "Command exited with code 1", "",
       secret + ": No such file or directory\n"},
      {"see the host's homes, sockets folders, keys or project folders",
       "for p in /root /home /run /var /var/run /etc/shadow /etc/ssh " + host.path.string() + " " +
           std::filesystem::current_path().string() + "; do test -e $p && echo $p; done; true",
       std::nullopt, "", ""},
      {"connect to a UNIX socket of a host service",
       "python3.11 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' " + sock,
       "Command exited with code 1", "", "FileNotFoundError: [Errno 2] No such file or directory\n"},
      {"write a kernel setting", "v=$(cat /proc/sys/vm/swappiness) && echo $v > /proc/sys/vm/swappiness",
       "Command exited with code 1", "", "/proc/sys/vm/swappiness: Permission denied\n"},
      {"act as root", "id -u; grep CapEff /proc/self/status", std::nullopt, "65534\nCapEff:\t0000000000000000\n", ""},
      {"make a user namespace to mount past the bounds", "unshare -Ur true", "Command exited with code 1", "",
       "unshare failed: No space left on device\n"},
      {"flood stderr with 300 MB", "head -c 300000000 /dev/zero | tr '\\0' x >&2",
       "Command output exceeded the limit of 4096 bytes per stream", "",
       "xxx\n... [output truncated: 299995904 bytes more]"},
      {"write a file past the size bound", "dd if=/dev/zero of=big bs=1M count=2",
       "Command exceeded the file size limit of 1048576 bytes", "", ""},
      {"fill the sandbox's /tmp", "head -c 1000000 /dev/zero > /tmp/big", "Command exited with code 1", "",
       "No space left on device\n"},
      {"fill /dev/shm", "head -c 1000000 /dev/zero > /dev/shm/big", "Command exited with code 1", "",
       "No space left on device\n"},
      {"fork without end",
       "python3.11 -c 'import os, time\nfor n in range(100):\n    try:\n        pid = os.fork()\n    except OSError:\n"
       "        print(\"stopped\", flush=True)\n        os._exit(3)\n    if pid == 0:\n        time.sleep(5)\n        os._exit(0)'",
       "Command exited with code 3", "stopped\n", ""},
      {"allocate past the address space bound", "python3.11 -c 'bytearray(3 << 30)'", "Command exited with code 1", "",
       "MemoryError\n"},
      {"dump core", "ulimit -c", std::nullopt, "0\n", ""},
  };
  // Each case runs in a new executor over the same workspace, so the 2 MiB dd case leaves `big`
  // behind for the final check.
  for (const Case& c : cases) {
    const ExecutionResult r = run(c.command);
    EXPECT_EQ(r.success, !c.error) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.stdout_text, c.out) << c.what;
    const std::string err = r.stderr_text.value_or("");
    // Only the end of stderr is compared; in the flood case that end is the marker, whose
    // 299995904 is 300000000 minus the 4096 bytes kept.
    EXPECT_TRUE(err.size() >= c.err_end.size() && err.compare(err.size() - c.err_end.size(), c.err_end.size(),
                                                              c.err_end) == 0)
        << c.what << ": " << err.substr(0, 300);
    // Room for the 4096-byte cap plus the truncation marker.
    EXPECT_LE(err.size(), 4096 + 64u) << c.what;
  }
  // A pending connection from the socket case would be accepted here; none may have arrived.
  EXPECT_FALSE(host.contacted());
  // dd stopped at the 1 MiB file size bound, so the file holds exactly 1048576 bytes.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "big"), 1u << 20);
}

TEST_F(LocalExecutorTest, BoundsBelowOneAreRefused) {
  // A tmp size of zero makes the argument builder throw std::invalid_argument, which leaves run
  // before any command starts.
  config.limits.tmp_size_bytes = 0;
  try {
    run("true");
    FAIL() << "ran";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "sandbox limit tmp_size_bytes must be at least 1, got 0");
  }
}

TEST_F(LocalExecutorTest, TimeoutKillsTheCommandAndWhatItStarted) {
  // The background sleep must die with the shell after the 1 s limit; its distinct argument lets
  // still_running find exactly it.
  const ExecutionResult r = run("sleep 971 & sleep 30", 1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Command timed out after 1 seconds");
  EXPECT_FALSE(still_running({"sleep", "971"}));
}

TEST_F(LocalExecutorTest, WhatTheCommandLeftRunningEndsWithIt) {
  // The command ends at once and succeeds, and the detached sleep must not outlive it.
  const ExecutionResult r = run("sleep 972 >/dev/null 2>&1 &");
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(still_running({"sleep", "972"}));
}

TEST_F(LocalExecutorTest, RefusesWhenClosedOrOutsideTheWorkspace) {
  EXPECT_EQ(run("true", 10, false).error, "Executor is not open");
  // /usr exists but lies outside the workspace, so the containment walk refuses it.
  const ExecutionResult outside = run("true", 10, true, "/usr");
  EXPECT_FALSE(outside.success);
  EXPECT_EQ(outside.error, "Working directory is outside the workspace: /usr");
}

}  // namespace
}  // namespace orvo_agent_harness::toolkits::code_execution::executors::local
