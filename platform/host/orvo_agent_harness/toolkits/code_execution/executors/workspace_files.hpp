// Opening a path of a workspace so that it cannot lead outside, also while
// other processes (the commands that run in the workspace) change the tree:
// the path is resolved and opened in one walk from an open descriptor of the
// workspace, one part at a time, never by name again after a check. Shared by
// the executors (their working folder) and the agent's file tools.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvo_agent_harness::toolkits::code_execution::executors {

// A path that leads outside the workspace.
// what(): "Path is outside the workspace: <path>".
class OutsideWorkspaceError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An open file descriptor, closed when destroyed. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// What open_in_workspace opened, and where that is, relative to the
// workspace in normal form ("." for the workspace itself), symbolic links
// resolved.
struct OpenedInWorkspace {
  FileDescriptor fd;
  std::filesystem::path relative;
};

// Opens `path` (relative: to the workspace; absolute: it must start with the
// workspace's path, given or canonical; "" is the workspace) with the open
// flags `flags` (close-on-exec is added). Each part is opened from the folder
// reached so far without following a link (O_NOFOLLOW); a symbolic link is
// read and its target walked the same way (relative: from the link's folder;
// absolute: only when it names a place in the workspace), at most 40 links;
// ".." goes back along the walk and never above the workspace. As in the
// host's path resolution, the parts after a part that does not exist are
// taken as text: "missing/../x" is "x".
// Throws OutsideWorkspaceError when the path leads outside the workspace,
// else std::system_error with the errno of the failed step (ENOENT for a
// missing file, ENOTDIR, ELOOP, EACCES...).
OpenedInWorkspace open_in_workspace(const std::filesystem::path& workspace, const std::string& path, int flags);

}  // namespace orvo_agent_harness::toolkits::code_execution::executors
