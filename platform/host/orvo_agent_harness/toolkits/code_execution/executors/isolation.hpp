// Isolation of commands that skills run: bubblewrap with a read-only view of
// the file system, the workspace as the only writable folder, a private /tmp,
// its own PID namespace, no capabilities and, unless allowed, no network.
// Belongs to the code-execution toolkit's stand-in; used by its executors.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvo_agent_harness::toolkits::code_execution::executors {

// bubblewrap cannot run here and running without it was not allowed.
// what(): "bubblewrap cannot isolate commands on this machine; set
// isolation.allow_unisolated to run them without it".
class IsolationUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether /usr/bin/bwrap can set up the sandbox here. Probed once per process
// (by running `true` inside it); later calls give the stored answer.
bool bubblewrap_usable();

// The argument list that runs `command` isolated: workspace (read-write) and
// the rest of the file system (read-only), starting in `work_dir`, network
// off unless `allow_network`, no capabilities (also when the host is root). When bubblewrap is not usable: `command` itself
// if `allow_unisolated`, else IsolationUnavailableError.
std::vector<std::string> isolated_argv(const std::vector<std::string>& command,
                                       const std::filesystem::path& workspace,
                                       const std::filesystem::path& work_dir, bool allow_network,
                                       bool allow_unisolated);

// The environment given to isolated commands: a fixed PATH, HOME set to the
// workspace, LANG C.UTF-8 and TMPDIR /tmp; nothing of the host's own
// environment (which may hold secrets).
std::vector<std::string> isolated_env(const std::filesystem::path& workspace);

}  // namespace orvo_agent_harness::toolkits::code_execution::executors
