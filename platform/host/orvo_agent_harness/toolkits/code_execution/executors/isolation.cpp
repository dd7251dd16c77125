// bubblewrap command lines and the one-time probe of whether it works here.
#include "orvo_agent_harness/toolkits/code_execution/executors/isolation.hpp"

#include <mutex>

#include "support/subprocess.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors {
namespace {

constexpr const char* kBwrap = "/usr/bin/bwrap";

// Every capability is dropped: a host that runs as root would otherwise hand
// the command the power to remount the read-only file system writable.
std::vector<std::string> sandbox_prefix(const std::filesystem::path& workspace, const std::filesystem::path& work_dir,
                                        bool allow_network) {
  std::vector<std::string> argv = {kBwrap,        "--ro-bind", "/",         "/",          "--dev",
                                   "/dev",        "--proc",    "/proc",     "--tmpfs",    "/tmp",
                                   "--bind",      workspace.string(), workspace.string(), "--chdir",
                                   work_dir.string(), "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                   "--die-with-parent", "--new-session", "--cap-drop", "ALL"};
  if (!allow_network) argv.push_back("--unshare-net");
  argv.push_back("--");
  return argv;
}

}  // namespace

bool bubblewrap_usable() {
  static std::once_flag once;
  static bool usable = false;
  std::call_once(once, [] {
    try {
      support::SubprocessOptions probe;
      probe.argv = {kBwrap, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
                    "--unshare-net", "--die-with-parent", "--cap-drop", "ALL", "--", "/bin/true"};
      probe.timeout_seconds = 10.0;
      const support::SubprocessResult r = support::run_subprocess(probe);
      usable = r.returncode == 0 && !r.timed_out;
    } catch (const std::exception&) {
      usable = false;
    }
  });
  return usable;
}

std::vector<std::string> isolated_argv(const std::vector<std::string>& command, const std::filesystem::path& workspace,
                                       const std::filesystem::path& work_dir, bool allow_network,
                                       bool allow_unisolated) {
  if (!bubblewrap_usable()) {
    if (allow_unisolated) return command;
    throw IsolationUnavailableError(
        "bubblewrap cannot isolate commands on this machine; set isolation.allow_unisolated to run them without it");
  }
  std::vector<std::string> argv = sandbox_prefix(workspace, work_dir, allow_network);
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<std::string> isolated_env(const std::filesystem::path& workspace) {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + workspace.string(),
          "LANG=C.UTF-8", "TMPDIR=/tmp"};
}

}  // namespace orvo_agent_harness::toolkits::code_execution::executors
