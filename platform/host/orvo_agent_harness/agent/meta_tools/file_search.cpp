// Name and content search over the executor's workspace.
#include "orvo_agent_harness/agent/meta_tools/file_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "orvo_agent_harness/agent/meta_tools/workspace_paths.hpp"
#include "support/errors.hpp"
#include "support/regex.hpp"

namespace orvo_agent_harness::agent::meta_tools {
namespace {

namespace executors = toolkits::code_execution::executors;

constexpr size_t kMaxGrepLines = 200;
// Opening for reading never blocks on a named pipe planted in the workspace.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

std::string text_arg(const support::Value& args, const char* key, bool required) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  if (required) throw support::TypeError(std::string("missing text argument '") + key + "'");
  return "";
}

// Adds the regular files below the folder `dir` (at `rel` in the workspace)
// to `out`. The walk goes from folder descriptor to folder descriptor and
// never follows a link, so a folder swapped for a link while it runs is not
// entered. Folders that cannot be read are passed over.
void collect_files(executors::FileDescriptor dir, const std::filesystem::path& rel, std::vector<std::string>& out) {
  DIR* listing = ::fdopendir(dir.get());
  if (listing == nullptr) return;
  dir.release();  // now owned by the listing
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path child = rel == "." ? std::filesystem::path(name) : rel / name;
    struct stat info {};
    if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode)) {
      out.push_back(child.string());
    } else if (S_ISDIR(info.st_mode)) {
      executors::FileDescriptor sub(
          ::openat(::dirfd(listing), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) collect_files(std::move(sub), child, out);
    }
  }
  ::closedir(listing);
}

// The regular files at `path` of the workspace (the file itself, or the
// files below the folder; links to folders not followed), as paths relative
// to the workspace, sorted. Nothing when the path does not exist.
std::vector<std::string> files_below(const std::filesystem::path& workspace, const std::string& path) {
  std::vector<std::string> out;
  executors::OpenedInWorkspace root;
  try {
    root = executors::open_in_workspace(workspace, path, kReadFlags);
  } catch (const std::system_error&) {
    return out;
  }
  struct stat info {};
  if (::fstat(root.fd.get(), &info) != 0) return out;
  if (S_ISREG(info.st_mode)) {
    out.push_back(root.relative.string());
  } else if (S_ISDIR(info.st_mode)) {
    collect_files(std::move(root.fd), root.relative, out);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lines of the workspace file `rel` (each without its line feed), given
// one by one to `take` until it returns false. Nothing when the file cannot
// be opened or is no regular file.
template <class Take>
void for_each_line(const std::filesystem::path& workspace, const std::string& rel, Take take) {
  executors::OpenedInWorkspace file;
  try {
    file = executors::open_in_workspace(workspace, rel, kReadFlags);
  } catch (const std::exception&) {
    return;
  }
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  FILE* stream = ::fdopen(file.fd.get(), "rb");
  if (stream == nullptr) return;
  file.fd.release();  // now owned by the stream
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t got;
  while ((got = ::getline(&line, &capacity, stream)) > 0) {
    std::string text(line, static_cast<size_t>(got));
    if (text.back() == '\n') text.pop_back();
    if (!take(std::move(text))) break;
  }
  std::free(line);
  std::fclose(stream);
}

std::string joined_lines(const std::vector<std::string>& lines, const char* none) {
  if (lines.empty()) return none;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

class GlobTool : public chat::BaseTool {
 public:
  GlobTool() {
    name = "glob";
    description = "Find files of the workspace by name pattern. Arguments: pattern, path (optional folder).";
  }
  runtime::Task<support::Value> run(support::Value args) override {
    const std::string pattern = text_arg(args, "pattern", true);
    const std::filesystem::path workspace = current_workspace();
    std::vector<std::string> hits;
    for (const std::string& rel : files_below(workspace, text_arg(args, "path", false))) {
      const std::string base = std::filesystem::path(rel).filename().string();
      if (::fnmatch(pattern.c_str(), rel.c_str(), 0) == 0 || ::fnmatch(pattern.c_str(), base.c_str(), 0) == 0) {
        hits.push_back(rel);
      }
    }
    co_return support::Value(joined_lines(hits, "No files found"));
  }
};

class GrepTool : public chat::BaseTool {
 public:
  GrepTool() {
    name = "grep";
    description = "Search file contents of the workspace by regular expression. Arguments: pattern, path (optional).";
  }
  runtime::Task<support::Value> run(support::Value args) override {
    const support::Regex regex(text_arg(args, "pattern", true));
    const std::filesystem::path workspace = current_workspace();
    std::vector<std::string> hits;
    for (const std::string& rel : files_below(workspace, text_arg(args, "path", false))) {
      size_t number = 0;
      for_each_line(workspace, rel, [&](std::string line) {
        ++number;
        if (regex.search(line)) hits.push_back(rel + ":" + std::to_string(number) + ":" + line);
        return hits.size() < kMaxGrepLines;
      });
      if (hits.size() >= kMaxGrepLines) break;
    }
    co_return support::Value(joined_lines(hits, "No matches found"));
  }
};

}  // namespace

std::shared_ptr<chat::BaseTool> create_glob_tool() { return std::make_shared<GlobTool>(); }

std::shared_ptr<chat::BaseTool> create_grep_tool() { return std::make_shared<GrepTool>(); }

}  // namespace orvo_agent_harness::agent::meta_tools
