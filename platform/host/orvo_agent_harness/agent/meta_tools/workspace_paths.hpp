// Paths of the file tools: a path given to a tool is taken relative to the
// current code executor's workspace and must stay inside it. Files are opened
// through the toolkit's one containment walk (executors/workspace_files.hpp),
// which no concurrent change of the tree can lead outside.
#pragma once

#include <filesystem>

#include "orvo_agent_harness/toolkits/code_execution/executors/workspace_files.hpp"

namespace orvo_agent_harness::agent::meta_tools {

// A path that leads outside the workspace.
// what(): "Path is outside the workspace: <path>".
using OutsideWorkspaceError = toolkits::code_execution::executors::OutsideWorkspaceError;

// The workspace of the current executor (require_executor; its error
// propagates), canonical.
std::filesystem::path current_workspace();

}  // namespace orvo_agent_harness::agent::meta_tools
