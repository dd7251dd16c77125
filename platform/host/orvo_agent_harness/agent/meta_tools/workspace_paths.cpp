// The current executor's workspace.
#include "orvo_agent_harness/agent/meta_tools/workspace_paths.hpp"

#include "orvo_agent_harness/toolkits/code_execution/executors/base.hpp"

namespace orvo_agent_harness::agent::meta_tools {

// weakly_canonical resolves links and '..' in the parts of the root that exist, so callers compare
// paths against one canonical form.
std::filesystem::path current_workspace() {
  const auto executor = toolkits::code_execution::executors::require_executor();
  return std::filesystem::weakly_canonical(executor->workspace_root());
}

}  // namespace orvo_agent_harness::agent::meta_tools
