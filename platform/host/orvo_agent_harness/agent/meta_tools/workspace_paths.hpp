// Paths of the file tools: a path given to a tool is taken relative to the
// current code executor's workspace and must stay inside it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvo_agent_harness::agent::meta_tools {

// A path that leads outside the workspace.
// what(): "Path is outside the workspace: <path>".
class OutsideWorkspaceError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The workspace of the current executor (require_executor; its error
// propagates), canonical.
std::filesystem::path current_workspace();

// `path` (relative: to the workspace; "" is the workspace) resolved with
// symbolic links followed as far as they exist. Throws OutsideWorkspaceError
// when the result is not the workspace or below it.
std::filesystem::path resolve_in_workspace(const std::filesystem::path& workspace, const std::string& path);

}  // namespace orvo_agent_harness::agent::meta_tools
