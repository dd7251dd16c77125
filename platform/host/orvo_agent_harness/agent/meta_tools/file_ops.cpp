// The file-reading tool over the executor's workspace.
#include "orvo_agent_harness/agent/meta_tools/file_ops.hpp"

#include <fstream>
#include <sstream>

#include "orvo_agent_harness/agent/meta_tools/workspace_paths.hpp"
#include "support/errors.hpp"

namespace orvo_agent_harness::agent::meta_tools {
namespace {

std::string text_arg(const support::Value& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    throw support::TypeError(std::string("missing text argument '") + key + "'");
  }
  return args[key].get<std::string>();
}

class FileReadTool : public chat::BaseTool {
 public:
  explicit FileReadTool(const std::optional<support::Value>& skills) {
    name = "file_read";
    description = "Read a text file of the workspace. Arguments: path (relative to the workspace).";
    if (skills && skills->is_array() && !skills->empty()) description += " Skills: " + support::py_str(*skills);
  }

  runtime::Task<support::Value> run(support::Value args) override {
    const std::string path = text_arg(args, "path");
    const std::filesystem::path file = resolve_in_workspace(current_workspace(), path);
    if (!std::filesystem::exists(file)) throw std::runtime_error("File not found: " + path);
    if (!std::filesystem::is_regular_file(file)) throw std::runtime_error("Not a file: " + path);
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    co_return support::Value(text.str());
  }
};

}  // namespace

std::shared_ptr<chat::BaseTool> create_file_read_tool(std::optional<support::Value> skills) {
  return std::make_shared<FileReadTool>(skills);
}

}  // namespace orvo_agent_harness::agent::meta_tools
