// Running a command as a child process: its own process group, standard
// input from /dev/null, standard output and standard error captured (up to
// an optional size per stream), no other descriptor of the caller inherited,
// an optional time-out, and the whole group killed when the time-out expires
// or the awaiting task is cancelled.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/task.hpp"

namespace support {

// What to run and how.
struct SubprocessOptions {
  // The program and its arguments. argv[0] is a path or a name looked up on
  // PATH. Passed to the program as they are: no shell is involved.
  std::vector<std::string> argv;
  // The child's working folder; empty: the caller's.
  std::filesystem::path cwd;
  // The child's whole environment as "NAME=value" entries; none: the caller's.
  std::optional<std::vector<std::string>> env;
  // Seconds the command may run; none: no limit. A limit <= 0 expires at
  // once; NaN, infinity and limits of 1e9 seconds or more mean no limit.
  std::optional<double> timeout_seconds;
  // Bytes kept of each output stream; none: all of it. What the command
  // writes beyond is still read (so it never blocks on a full pipe) and
  // counted, but not kept: memory stays bounded however much it writes.
  std::optional<size_t> max_output_bytes;
};

// How a finished command ended.
struct SubprocessResult {
  // The exit status, or minus the signal number when a signal ended it
  // (-9 after a kill by time-out).
  int returncode = 0;
  // What the command wrote to standard output / standard error, as bytes.
  // A stream cut at max_output_bytes holds its first part (cut back to the
  // start of a UTF-8 character that the cut would split) followed by
  // "\n... [output truncated: N bytes more]", N counting every byte not kept.
  std::string stdout_text;
  std::string stderr_text;
  // Bytes of each stream that were not kept (0: the stream is whole).
  size_t stdout_truncated = 0;
  size_t stderr_truncated = 0;
  // True when the time-out expired and the process group was killed.
  bool timed_out = false;
};

// The command could not be started (no such program, no such folder...).
// what() is "cannot start <argv0>: <reason>".
class SubprocessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the command to its end and returns how it ended. The child leads a new
// process group; when the child ends, or the time-out expires, every process
// left in that group is killed (SIGKILL), so nothing it started outlives the
// call. Blocks the calling thread.
// Throws SubprocessError when the command cannot be started, and
// std::invalid_argument when argv is empty.
SubprocessResult run_subprocess(const SubprocessOptions& options);

// The same, awaited: the child is started at once, its wait runs on a worker
// thread. When the awaiting task is cancelled, the process group is killed,
// the child is reaped, and then CancelledError is rethrown; so a cancelled
// (or timed-out through runtime::wait_for) call leaves no process behind.
// REQUIRES: awaited inside a task of a running loop.
runtime::Task<SubprocessResult> run_subprocess_async(SubprocessOptions options);

}  // namespace support
