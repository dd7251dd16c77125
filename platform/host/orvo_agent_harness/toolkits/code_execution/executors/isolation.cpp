// bubblewrap command lines and the one-time probe of whether they work here.
#include "orvo_agent_harness/toolkits/code_execution/executors/isolation.hpp"

#include <unistd.h>

#include <mutex>
#include <system_error>

#include "support/fs.hpp"
#include "support/subprocess.hpp"

namespace orvo_agent_harness::toolkits::code_execution::executors {
namespace {

constexpr const char* kBwrap = "/usr/bin/bwrap";
// Switches a root host to the unprivileged user before bubblewrap starts.
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// Sets the bounds inside the sandbox, so that the process count is that of
// the sandbox's own user namespace and not of the host user's processes.
constexpr const char* kPrlimit = "/usr/bin/prlimit";
// The unprivileged user and group ("nobody"/"nogroup") of commands: inside
// the sandbox always, on the host when this process runs as root.
constexpr unsigned kSandboxId = 65534;

// The system's program and library folders. On a merged-/usr system all but
// /usr are links into it and are re-created as such links.
constexpr const char* kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// The only files of /etc a command sees, each bound read-only when it
// exists, and why programs need them.
constexpr const char* kEtcFiles[] = {
    "/etc/ld.so.cache",     // the dynamic loader finds shared libraries through it
    "/etc/alternatives",    // Debian's alternatives: commands such as awk are links through it
    "/etc/passwd",          // user names for id, ls -l, Python's pwd (names only: no password hashes)
    "/etc/group",           // group names, likewise
    "/etc/nsswitch.conf",   // how the C library looks users, groups and hosts up
    "/etc/hosts",           // localhost and other fixed host names
    "/etc/resolv.conf",     // name servers, when the network is allowed
    "/etc/services",        // port names of the C library and Python's socket
    "/etc/protocols",       // protocol names, likewise
    "/etc/localtime",       // the local time zone
    "/etc/ssl/certs",       // certificate authorities of TLS clients, when the network is allowed
    "/etc/ssl/openssl.cnf", // OpenSSL's configuration, loaded by its users (Python's ssl among them)
    "/etc/python3",         // Debian's Python reads its site configuration here
    "/etc/python3.11",      // likewise, for the version-specific part
};

bool host_is_root() { return ::geteuid() == 0; }

void check_limit(const char* name, std::int64_t value) {
  if (value < 1) {
    throw std::invalid_argument(std::string("sandbox limit ") + name + " must be at least 1, got " +
                                std::to_string(value));
  }
}

void check_limits(const ResourceLimits& limits) {
  check_limit("max_output_bytes", limits.max_output_bytes);
  check_limit("max_file_size_bytes", limits.max_file_size_bytes);
  check_limit("max_address_space_bytes", limits.max_address_space_bytes);
  check_limit("max_processes", limits.max_processes);
  check_limit("tmp_size_bytes", limits.tmp_size_bytes);
}

// A root host gives the workspace folder to the unprivileged user, who needs
// to reach it (bubblewrap binds it) and to write in it.
void share_workspace(const std::filesystem::path& workspace) {
  if (!host_is_root()) return;
  if (::chown(workspace.c_str(), kSandboxId, kSandboxId) != 0) {
    throw std::filesystem::filesystem_error("cannot hand the workspace to the sandbox user", workspace,
                                            std::error_code(errno, std::generic_category()));
  }
}

std::vector<std::string> sandbox_argv(const std::vector<std::string>& command, const std::filesystem::path& workspace,
                                      const std::filesystem::path& work_dir, bool allow_network,
                                      const ResourceLimits& limits) {
  const std::string id = std::to_string(kSandboxId);
  std::vector<std::string> argv;
  if (host_is_root()) {
    argv = {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  const std::vector<std::string> confine = {
      kBwrap,          "--unshare-user", "--uid",         id,         "--gid",           id,
      "--disable-userns", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try",
      "--die-with-parent", "--new-session", "--cap-drop",  "ALL"};
  argv.insert(argv.end(), confine.begin(), confine.end());
  if (!allow_network) argv.push_back("--unshare-net");

  for (const char* folder : kSystemFolders) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(folder, ec);
    if (std::filesystem::is_symlink(status)) {
      argv.insert(argv.end(), {"--symlink", std::filesystem::read_symlink(folder).string(), folder});
    } else if (std::filesystem::is_directory(status)) {
      argv.insert(argv.end(), {"--ro-bind", folder, folder});
    }
  }
  for (const char* file : kEtcFiles) argv.insert(argv.end(), {"--ro-bind-try", file, file});

  const std::string tmp_size = std::to_string(limits.tmp_size_bytes);
  argv.insert(argv.end(), {"--proc", "/proc", "--dev", "/dev", "--size", tmp_size, "--tmpfs", "/dev/shm",
                           "--remount-ro", "/dev", "--size", tmp_size, "--tmpfs", "/tmp", "--bind",
                           workspace.string(), workspace.string(), "--chdir", work_dir.string(), "--", kPrlimit,
                           "--core=0", "--fsize=" + std::to_string(limits.max_file_size_bytes),
                           "--as=" + std::to_string(limits.max_address_space_bytes),
                           "--nproc=" + std::to_string(limits.max_processes), "--"});
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace

bool bubblewrap_usable() {
  static std::once_flag once;
  static bool usable = false;
  std::call_once(once, [] {
    try {
      const support::TempDir workspace("sandbox_probe_");
      share_workspace(workspace.path());
      support::SubprocessOptions probe;
      probe.argv = sandbox_argv({"/bin/true"}, workspace.path(), workspace.path(), false, ResourceLimits{});
      probe.env = isolated_env(workspace.path());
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
                                       bool allow_unisolated, const ResourceLimits& limits) {
  check_limits(limits);
  if (!bubblewrap_usable()) {
    if (allow_unisolated) return command;
    throw IsolationUnavailableError(
        "bubblewrap cannot isolate commands on this machine; set isolation.allow_unisolated to run them without it");
  }
  share_workspace(workspace);
  return sandbox_argv(command, workspace, work_dir, allow_network, limits);
}

std::vector<std::string> isolated_env(const std::filesystem::path& workspace) {
  return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + workspace.string(),
          "LANG=C.UTF-8", "TMPDIR=/tmp"};
}

}  // namespace orvo_agent_harness::toolkits::code_execution::executors
