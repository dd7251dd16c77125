// The code-execution toolkit's configuration: limits of the local executor,
// the network switch and the isolation switch. Every field has a default and
// may be written after construction.
#pragma once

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
  // Commands normally run under bubblewrap (read-only file system but the
  // workspace, own PID namespace, no network unless allowed). When bubblewrap
  // cannot run on this machine, commands are refused unless this is true; then
  // they run without isolation.
  bool allow_unisolated = false;
};

struct ExecutionConfig {
  LocalExecutionConfig local;
  NetworkConfig network;
  IsolationConfig isolation;
};

}  // namespace orvo_agent_harness::toolkits::code_execution
