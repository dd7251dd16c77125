// Confinement of tool paths to the executor's workspace.
#include "orvo_agent_harness/agent/meta_tools/workspace_paths.hpp"

#include "orvo_agent_harness/toolkits/code_execution/executors/base.hpp"

namespace orvo_agent_harness::agent::meta_tools {

std::filesystem::path current_workspace() {
  const auto executor = toolkits::code_execution::executors::require_executor();
  return std::filesystem::weakly_canonical(executor->workspace_root());
}

std::filesystem::path resolve_in_workspace(const std::filesystem::path& workspace, const std::string& path) {
  const std::filesystem::path joined = path.empty() ? workspace : workspace / path;  // an absolute path replaces
  // weakly_canonical stops resolving links at the first missing element and
  // then drops ".." by text, so "missing/../link" comes back as ".../link"
  // with the link unresolved. A second pass over that text resolves it: the
  // result is the very place that opening it reaches.
  const std::filesystem::path resolved =
      std::filesystem::weakly_canonical(std::filesystem::weakly_canonical(joined));
  auto w = workspace.begin();
  auto r = resolved.begin();
  for (; w != workspace.end(); ++w, ++r) {
    if (w->empty()) continue;
    if (r == resolved.end() || *w != *r) throw OutsideWorkspaceError("Path is outside the workspace: " + path);
  }
  return resolved;
}

}  // namespace orvo_agent_harness::agent::meta_tools
