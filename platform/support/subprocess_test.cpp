/*
 * Tests run_subprocess and run_subprocess_async against /bin/sh scripts: captured streams and exit
 * status, output limits, working folder and environment, time-outs, descriptor counts,
 * process-group clean-up and start errors. Helpers build a shell command, read whole files, and
 * poll /proc to see whether a pid has gone, since a killed process may stay listed for a moment.
 * Some scripts report a background pid through a file in a temporary folder, read after the run.
 * The asynchronous cases drive a paused-clock event loop to completion.
 */
#include "support/subprocess.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "runtime/event_loop.hpp"
#include "runtime/to_thread.hpp"
#include "runtime/wait_for.hpp"
#include "support/fs.hpp"

namespace support {
namespace {

// Runs `script` through /bin/sh -c, so a test can use shell features such as &, $$, exec and
// redirections.
SubprocessOptions sh(std::string script) {
  SubprocessOptions o;
  o.argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

// True when the process is gone or only a zombie waiting for its reaper.
bool process_gone_now(int pid) {
  // A missing stat file means the pid has no process entry at all.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The state letter sits two bytes after the last ')', past the parenthesised command name; rfind
  // is used because that name may itself contain ')'. A line with no ')' or too short to hold a
  // state counts as still present.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A SIGKILL is delivered asynchronously: a process that was sent one may
// still be listed for a moment. Waits up to 5 s for it to go.
bool process_gone(int pid) {
  // 1000 polls of 5 ms give the 5 s bound.
  for (int i = 0; i < 1000; ++i) {
    if (process_gone_now(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SubprocessTest, CapturesOutputAndExitStatus) {
  struct Case {
    const char* what;
    const char* script;
    int returncode;
    const char* out;
    const char* err;
  };
  // kill -TERM $$ makes the shell signal itself, so returncode is -SIGTERM. The last case checks
  // that the exit status (5) is still awaited after both pipes have reached end of file.
  const Case cases[] = {
      {"both streams", "printf 'out\\n'; printf 'err' >&2", 0, "out\n", "err"},
      {"exit status", "echo x; exit 3", 3, "x\n", ""},
      {"signal gives minus its number", "kill -TERM $$", -SIGTERM, "", ""},
      {"stdin is empty", "cat; echo done", 0, "done\n", ""},
      {"runs on after closing both outputs", "echo early; exec >/dev/null 2>&1; sleep 0.3; exit 5", 5, "early\n", ""},
  };
  for (const auto& c : cases) {
    const SubprocessResult r = run_subprocess(sh(c.script));
    EXPECT_EQ(r.returncode, c.returncode) << c.what;
    EXPECT_EQ(r.stdout_text, c.out) << c.what;
    EXPECT_EQ(r.stderr_text, c.err) << c.what;
    EXPECT_FALSE(r.timed_out) << c.what;
  }
}

TEST(SubprocessTest, LargeOutputIsReadWhole) {
  // Sizes well beyond a pipe's buffer must arrive whole on both streams.
  const SubprocessResult r = run_subprocess(sh("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2"));
  EXPECT_EQ(r.stdout_text.size(), 1000000u);
  EXPECT_EQ(r.stderr_text.size(), 300000u);
}

TEST(SubprocessTest, OutputBeyondTheLimitIsCountedNotKept) {
  struct Case {
    const char* what;
    const char* script;
    std::string out;
    size_t out_cut;
    std::string err;
    size_t err_cut;
  };
  // "é" is two bytes: a cut after its first byte keeps neither.
  const Case cases[] = {
      {"within the limit", "printf 12345678", "12345678", 0, "", 0},
      {"50 MB on stderr", "printf ok; head -c 50000000 /dev/zero | tr '\\0' x >&2", "ok", 0,
       "xxxxxxxx\n... [output truncated: 49999992 bytes more]", 49999992},
      {"cut inside a character", "printf 'abcdefg\\303\\251z'", "abcdefg\n... [output truncated: 3 bytes more]", 3, "",
       0},
  };
  for (const Case& c : cases) {
    SubprocessOptions o = sh(c.script);
    // The limit is 8 for every case. In the stderr case 8 bytes of x are kept and 50000000 - 8 =
    // 49999992 counted. In the last case the eighth byte is the first of the two-byte é, so the
    // cut falls back to the 7 bytes "abcdefg" and 3 bytes (both bytes of é and z) are counted.
    o.max_output_bytes = 8;
    const SubprocessResult r = run_subprocess(o);
    EXPECT_EQ(r.returncode, 0) << c.what;
    EXPECT_EQ(r.stdout_text, c.out) << c.what;
    EXPECT_EQ(r.stdout_truncated, c.out_cut) << c.what;
    EXPECT_EQ(r.stderr_text, c.err) << c.what;
    EXPECT_EQ(r.stderr_truncated, c.err_cut) << c.what;
  }
}

TEST(SubprocessTest, RunsInFolderWithGivenEnvironment) {
  TempDir dir("s7sub");
  SubprocessOptions o = sh("pwd; echo \"$ONLY\"; echo \"${HOME:-unset}\"");
  o.cwd = dir.path();
  o.env = std::vector<std::string>{"ONLY=yes"};
  const SubprocessResult r = run_subprocess(o);
  // Compared with canonical(), as the child's pwd may print the resolved form of the folder. HOME
  // printing "unset" shows the given environment replaces the caller's rather than adding to it.
  EXPECT_EQ(r.stdout_text, std::filesystem::canonical(dir.path()).string() + "\nyes\nunset\n");
}

TEST(SubprocessTest, TimeoutKillsTheGroup) {
  TempDir dir("s7sub");
  // The background sleep's pid is written to bg before the foreground sleep starts; after the 0.2
  // s time-out that pid must be gone too, so the kill reached the group and not only the shell.
  SubprocessOptions o = sh("sleep 30 & echo $! > bg; sleep 30");
  o.cwd = dir.path();
  o.timeout_seconds = 0.2;
  const SubprocessResult r = run_subprocess(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.returncode, -SIGKILL);
  const std::string bg = read_file(dir.path() / "bg");
  ASSERT_FALSE(bg.empty());
  EXPECT_TRUE(process_gone(std::stoi(bg)));
}

TEST(SubprocessTest, LimitsBeyondAnyDeadlineMeanNoLimit) {
  // Infinity, NaN and 1e300 all fall under the header's no-limit rule, so a short command must
  // finish normally.
  for (const double limit : {std::numeric_limits<double>::infinity(), std::nan(""), 1e300}) {
    SubprocessOptions o = sh("sleep 0.1; echo done");
    o.timeout_seconds = limit;
    const SubprocessResult r = run_subprocess(o);
    EXPECT_FALSE(r.timed_out) << limit;
    EXPECT_EQ(r.returncode, 0) << limit;
    EXPECT_EQ(r.stdout_text, "done\n") << limit;
  }
}

TEST(SubprocessTest, TimeoutAppliesAfterBothOutputsAreClosed) {
  // Closing both pipes ends the output reads early; the time-out must still fire while the shell
  // sleeps on.
  SubprocessOptions o = sh("exec >/dev/null 2>&1; sleep 30");
  o.timeout_seconds = 0.2;
  const SubprocessResult r = run_subprocess(o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.returncode, -SIGKILL);
}

// Counts this process's open descriptors by listing /proc/self/fd; the iterator's own descriptor
// is included alike in every call.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(SubprocessTest, NoDescriptorIsLeftOpen) {
  run_subprocess(sh("true"));  // first use may open lasting descriptors of the C library
  const size_t before = open_descriptors();
  SubprocessOptions slow = sh("sleep 30");
  slow.timeout_seconds = 0.05;
  SubprocessOptions missing;
  missing.argv = {"/nonexistent/program"};
  // Three rounds of a normal run, a timed-out run and a failed start; a descriptor left behind by
  // any of them would change the count.
  for (int i = 0; i < 3; ++i) {
    run_subprocess(sh("echo x; echo y >&2"));
    run_subprocess(slow);
    EXPECT_THROW(run_subprocess(missing), SubprocessError);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(SubprocessTest, ChildGetsNoOtherDescriptorOfTheCaller) {
  // Opened without O_CLOEXEC, so the child would see it unless the runner closes the caller's
  // other descriptors itself.
  const int inheritable = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(inheritable, 3);
  const std::string fd = std::to_string(inheritable);
  // $$ is the shell's own pid, so /proc/$$/fd lists the child's descriptors.
  const SubprocessResult r = run_subprocess(sh("test -e /proc/$$/fd/" + fd + " && echo open || echo closed"));
  ::close(inheritable);
  EXPECT_EQ(r.stdout_text, "closed\n");
}

TEST(SubprocessTest, LeftoversOfTheGroupEndWithTheChild) {
  // The background sleep's outputs go to /dev/null, so the pipes close when the shell exits; its
  // pid, echoed on stdout, must be gone once run_subprocess returns.
  const SubprocessResult r = run_subprocess(sh("sleep 30 >/dev/null 2>&1 & echo $!"));
  EXPECT_EQ(r.returncode, 0);
  EXPECT_TRUE(process_gone(std::stoi(r.stdout_text)));
}

TEST(SubprocessTest, StartFailuresAreTyped) {
  SubprocessOptions missing;
  missing.argv = {"/nonexistent/program"};
  try {
    run_subprocess(missing);
    FAIL() << "no error";
  } catch (const SubprocessError& e) {
    EXPECT_STREQ(e.what(), "cannot start /nonexistent/program: No such file or directory");
  }
  // An empty argv is rejected with std::invalid_argument, a different type from a start failure.
  EXPECT_THROW(run_subprocess(SubprocessOptions{}), std::invalid_argument);
}

// Wraps the awaitable in a Task so run_until_complete can drive it.
runtime::Task<SubprocessResult> run_async(SubprocessOptions o) { co_return co_await run_subprocess_async(std::move(o)); }

TEST(SubprocessTest, AsyncRunGivesTheResult) {
  runtime::EventLoop loop(runtime::Clock::paused);
  const SubprocessResult r = loop.run_until_complete(run_async(sh("echo hi; exit 2")));
  EXPECT_EQ(r.returncode, 2);
  EXPECT_EQ(r.stdout_text, "hi\n");
}

// Waits (on a worker) until the command has written its pid, cancels the
// run, and reports whether the child was gone when the cancelled run ended.
runtime::Task<bool> cancel_after_start(std::filesystem::path dir) {
  // The pid is written to pid.tmp and then renamed, so the waiter never reads a half-written file;
  // exec makes sleep keep the shell's pid.
  SubprocessOptions o = sh("echo $$ > pid.tmp && mv pid.tmp pid; exec sleep 30");
  o.cwd = dir;
  auto handle = runtime::spawn(run_subprocess_async(std::move(o)));
  auto wait_for_pid = [dir] {
    while (!std::filesystem::exists(dir / "pid")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // The poll blocks, so it runs on a worker thread instead of stalling the loop that runs the
  // subprocess task.
  co_await runtime::to_thread(std::move(wait_for_pid));
  handle.cancel();
  bool cancelled = false;
  try {
    co_await handle;
  } catch (const runtime::CancelledError&) {
    cancelled = true;
  }
  const int pid = std::stoi(read_file(dir / "pid"));
  // Reaped: no longer a child of this process, not even a zombie.
  const bool reaped = ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
  // All three must hold: the cancel surfaced as CancelledError, the runner reaped the child, and
  // no process with that pid remains.
  co_return cancelled && reaped && process_gone(pid);
}

TEST(SubprocessTest, CancellationKillsAndReapsTheChild) {
  TempDir dir("s7sub");
  runtime::EventLoop loop(runtime::Clock::paused);
  EXPECT_TRUE(loop.run_until_complete(cancel_after_start(dir.path())));
}

}  // namespace
}  // namespace support
