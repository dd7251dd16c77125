// The walk that opens a workspace path part by part from open descriptors.
#include "orvo_agent_harness/toolkits/code_execution/executors/workspace_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <system_error>
#include <vector>

namespace orvo_agent_harness::toolkits::code_execution::executors {
namespace {

namespace fs = std::filesystem;

// Links followed in one walk at most (the kernel's own bound).
constexpr int kMaxLinks = 40;

[[noreturn]] void fail(int err, const std::string& path) {
  throw std::system_error(err, std::generic_category(), path);
}

// Puts the parts of `p` (without empty and "." parts) before the parts
// still to walk.
void walk_first(std::deque<std::string>& todo, const fs::path& p) {
  std::vector<std::string> parts;
  for (const fs::path& part : p.relative_path()) {
    std::string text = part.string();
    if (!text.empty() && text != ".") parts.push_back(std::move(text));
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

// The rest of the absolute `p` after the folder `root`, or none when `p`
// does not start with it.
std::optional<fs::path> rest_below(const fs::path& root, const fs::path& p) {
  auto in = p.begin();
  for (const fs::path& part : root) {
    if (part.empty() || part == ".") continue;
    while (in != p.end() && (in->empty() || *in == ".")) ++in;
    if (in == p.end() || *in != part) return std::nullopt;
    ++in;
  }
  fs::path rest;
  for (; in != p.end(); ++in) rest /= *in;
  return rest;
}

// The target of the link `name` in the folder `dir`; none when `name` is not
// a link (any more) or is gone.
std::optional<std::string> read_link(int dir, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t got = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (got < 0) return std::nullopt;
    if (static_cast<size_t>(got) < target.size()) {
      target.resize(static_cast<size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

fs::path joined(const std::vector<std::string>& names) {
  fs::path out;
  for (const std::string& name : names) out /= name;
  return out.empty() ? fs::path(".") : out;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenedInWorkspace open_in_workspace(const fs::path& workspace, const std::string& path, int flags) {
  const auto outside = [&path] { return OutsideWorkspaceError("Path is outside the workspace: " + path); };
  std::error_code ec;
  const fs::path canonical = fs::canonical(workspace, ec);
  // An absolute path or link target counts when it starts with the
  // workspace's path as given or in canonical form.
  const auto below_workspace = [&](const fs::path& absolute) {
    std::optional<fs::path> rest = rest_below(workspace, absolute);
    if (!rest && !ec) rest = rest_below(canonical, absolute);
    return rest;
  };

  FileDescriptor root(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) fail(errno, workspace.string());

  std::deque<std::string> todo;
  const fs::path given(path);
  if (given.is_absolute()) {
    const std::optional<fs::path> rest = below_workspace(given);
    if (!rest) throw outside();
    walk_first(todo, *rest);
  } else {
    walk_first(todo, given);
  }

  std::vector<FileDescriptor> folders;  // the folders walked into, below the root
  std::vector<std::string> names;       // and their names
  size_t missing = 0;                   // parts walked below a part that does not exist
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    const int here = folders.empty() ? root.get() : folders.back().get();
    if (name == "..") {
      if (missing > 0) {
        --missing;
      } else if (folders.empty()) {
        throw outside();
      } else {
        folders.pop_back();
        names.pop_back();
      }
      continue;
    }
    if (missing > 0) {
      ++missing;
      continue;
    }
    const bool last = todo.empty();
    const int how = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int fd = ::openat(here, name.c_str(), how);
    if (fd >= 0) {
      names.push_back(name);
      if (last) return {FileDescriptor(fd), joined(names)};
      folders.emplace_back(fd);
      continue;
    }
    const int err = errno;
    if (err == ENOENT) {
      missing = 1;
      continue;
    }
    if (err != ELOOP && err != ENOTDIR) fail(err, path);
    // A link refuses O_NOFOLLOW: its target is walked instead. A part that
    // is no link: a file where a folder is needed fails; a part that another
    // process just swapped (gone, or a folder again) is tried again, within
    // the same budget.
    if (++links > kMaxLinks) fail(ELOOP, path);
    const std::optional<std::string> target = read_link(here, name);
    if (!target) {
      const int why = errno;
      struct stat now {};
      const bool swapped = why == ENOENT || (why == EINVAL && ::fstatat(here, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                                             S_ISDIR(now.st_mode));
      if (!swapped) fail(why == EINVAL ? err : why, path);
      todo.push_front(std::move(name));
      continue;
    }
    const fs::path target_path(*target);
    if (target_path.is_absolute()) {
      const std::optional<fs::path> rest = below_workspace(target_path);
      if (!rest) throw outside();
      folders.clear();
      names.clear();
      walk_first(todo, *rest);
    } else {
      walk_first(todo, target_path);
    }
  }
  if (missing > 0) fail(ENOENT, path);
  // The path ends at a folder of the walk, or at the workspace itself.
  const int fd = ::openat(folders.empty() ? root.get() : folders.back().get(), ".", flags | O_CLOEXEC);
  if (fd < 0) fail(errno, path);
  return {FileDescriptor(fd), joined(names)};
}

}  // namespace orvo_agent_harness::toolkits::code_execution::executors
