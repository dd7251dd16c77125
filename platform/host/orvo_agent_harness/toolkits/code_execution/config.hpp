// The code-execution toolkit's configuration: limits of the local executor,
// the network switch, the isolation switch and the bounds of isolated
// commands. Every field has a default and may be written after construction.
#pragma once

#include <cstdint>

namespace orvo_agent_harness::toolkits::code_execution {

// Limits of commands run by the local executor.
struct LocalExecutionConfig {
  // Whole seconds a command may run at most (a request's own time-out is
  // capped by it).
  int max_execution_time = 30;
};

// Network access of commands.
struct NetworkConfig {
  // False: commands run with no network (their own empty network namespace).
  bool allow_network = false;
};

// How commands are isolated.
struct IsolationConfig {
  // Commands normally run under bubblewrap (see executors/isolation.hpp: a
  // read-only view of the system's program folders, the workspace as the only
  // writable folder, an unprivileged user, own PID namespace, no network
  // unless allowed, the bounds below). When bubblewrap cannot give all of that
  // on this machine, commands are refused unless this is true; then they run
  // without isolation, bounded only in time and output.
  bool allow_unisolated = false;
};

// Bounds of every isolated command. Each must be at least 1: a run with a
// bound below is refused (std::invalid_argument), never run unbounded. A
// command that reaches one fails. Core dumps are always off.
struct ResourceLimits {
  // Bytes kept of each output stream; the rest is cut (see
  // support::SubprocessOptions::max_output_bytes) and the run fails.
  std::int64_t max_output_bytes = 1 << 20;
  // The largest file a command may write (RLIMIT_FSIZE), in bytes.
  std::int64_t max_file_size_bytes = 64ll << 20;
  // Address space of each process of the command (RLIMIT_AS), in bytes.
  std::int64_t max_address_space_bytes = 2ll << 30;
  // Processes and threads the command may have at once (RLIMIT_NPROC,
  // counted for the sandbox's own user only).
  std::int64_t max_processes = 256;
  // Size of the sandbox's own /tmp, and of its /dev/shm, in bytes.
  std::int64_t tmp_size_bytes = 64ll << 20;
};

struct ExecutionConfig {
  LocalExecutionConfig local;
  NetworkConfig network;
  IsolationConfig isolation;
  ResourceLimits limits;
};

}  // namespace orvo_agent_harness::toolkits::code_execution
