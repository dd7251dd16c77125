// The host's context-management records (module
// orvo_agent_harness.agent.context_management.infra.schemas).
//
// StructuredSummary is the summary a summarizing context processor leaves on
// the pipeline's context for the host to persist. It is a plain record, built
// by field name (designated initialisers); a field left out keeps its default.
#pragma once

#include <string>
#include <vector>

namespace orvo_agent_harness::agent::context_management::infra {

struct StructuredSummary {
  std::string user_goal = {};
  std::vector<std::string> completed_actions = {};
  std::vector<std::string> key_findings = {};
  std::vector<std::string> errors_and_fixes = {};
  std::vector<std::string> files_modified = {};
  std::string last_action = {};
  std::string active_state = {};
  std::string context_dump_path = {};
  std::string active_task = {};

  bool operator==(const StructuredSummary&) const = default;
};

}  // namespace orvo_agent_harness::agent::context_management::infra
