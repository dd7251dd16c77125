// Name and content search over the executor's workspace.
#include "orvo_agent_harness/agent/meta_tools/file_search.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "orvo_agent_harness/agent/meta_tools/workspace_paths.hpp"
#include "support/errors.hpp"
#include "support/regex.hpp"

namespace orvo_agent_harness::agent::meta_tools {
namespace {

constexpr size_t kMaxGrepLines = 200;

std::string text_arg(const support::Value& args, const char* key, bool required) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  if (required) throw support::TypeError(std::string("missing text argument '") + key + "'");
  return "";
}

// Regular files below `root` (links to folders not followed), as paths
// relative to `workspace`, sorted.
std::vector<std::string> files_below(const std::filesystem::path& workspace, const std::filesystem::path& root) {
  std::vector<std::string> out;
  if (std::filesystem::is_regular_file(root)) {
    out.push_back(std::filesystem::relative(root, workspace).string());
    return out;
  }
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      out.push_back(std::filesystem::relative(it->path(), workspace).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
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
    const std::filesystem::path root = resolve_in_workspace(workspace, text_arg(args, "path", false));
    std::vector<std::string> hits;
    for (const std::string& rel : files_below(workspace, root)) {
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
    const std::filesystem::path root = resolve_in_workspace(workspace, text_arg(args, "path", false));
    std::vector<std::string> hits;
    for (const std::string& rel : files_below(workspace, root)) {
      std::ifstream in(workspace / rel, std::ios::binary);
      std::string line;
      for (size_t number = 1; hits.size() < kMaxGrepLines && std::getline(in, line); ++number) {
        if (regex.search(line)) hits.push_back(rel + ":" + std::to_string(number) + ":" + line);
      }
      if (hits.size() >= kMaxGrepLines) break;
    }
    co_return support::Value(joined_lines(hits, "No matches found"));
  }
};

}  // namespace

std::shared_ptr<chat::BaseTool> create_glob_tool() { return std::make_shared<GlobTool>(); }

std::shared_ptr<chat::BaseTool> create_grep_tool() { return std::make_shared<GrepTool>(); }

}  // namespace orvo_agent_harness::agent::meta_tools
