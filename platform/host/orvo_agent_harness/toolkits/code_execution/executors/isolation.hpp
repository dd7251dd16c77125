// Isolation of commands that skills run, with bubblewrap. A command sees a
// minimal, read-only view of the machine: the system's program and library
// folders and a short list of /etc files that programs need (isolation.cpp
// names them), a /proc of its own PID namespace, a minimal /dev, its own
// small /tmp and /dev/shm, and the workspace, the only writable folder. No
// home folders, /root, /run, /var or other project folders; no path socket
// of the host is reachable. It runs as the unprivileged user 65534 in a user
// namespace of its own (no capabilities, no further user namespaces), with
// its own PID, IPC, UTS and, unless the network is allowed, network
// namespace, and under the bounds of ResourceLimits (file size, address
// space, processes, core dumps off). When this process runs as root, the
// sandbox is entered as the host's unprivileged user 65534 too, so that
// nothing of the host is the command's own (such as the root-owned kernel
// settings under /proc/sys).
// Belongs to the code-execution toolkit's stand-in; used by its executors.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvo_agent_harness/toolkits/code_execution/config.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors {

// bubblewrap cannot run here and running without it was not allowed.
// what(): "bubblewrap cannot isolate commands on this machine; set
// isolation.allow_unisolated to run them without it".
class IsolationUnavailableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether bubblewrap can set up the whole sandbox here (user namespace,
// the view, the bounds; as root also the switch to the unprivileged user).
// Probed once per process by running `true` inside it; later calls give the
// stored answer.
bool bubblewrap_usable();

// The argument list that runs `command` isolated as described above,
// starting in `work_dir`, network off unless `allow_network`. When this
// process runs as root, the workspace folder itself (not what is in it) is
// handed to the unprivileged user so that the command can write there; its
// parent folders must let that user pass (as /tmp does), else the command
// fails to start.
// When bubblewrap is not usable: `command` itself if `allow_unisolated`, else
// IsolationUnavailableError. A bound of `limits` below 1 raises
// std::invalid_argument ("sandbox limit <name> must be at least 1, got <n>")
// in either case.
std::vector<std::string> isolated_argv(const std::vector<std::string>& command,
                                       const std::filesystem::path& workspace,
                                       const std::filesystem::path& work_dir, bool allow_network,
                                       bool allow_unisolated, const ResourceLimits& limits = {});

// The environment given to isolated commands: a fixed PATH, HOME set to the
// workspace, LANG C.UTF-8 and TMPDIR /tmp; nothing of the host's own
// environment (which may hold secrets).
std::vector<std::string> isolated_env(const std::filesystem::path& workspace);

}  // namespace orvo_agent_harness::toolkits::code_execution::executors
