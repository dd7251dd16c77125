// The context pipeline's abstract processor: the prompt-cache preservation
// check that every history-rewriting processor consults.
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"

#include "support/errors.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline {

BaseProcessor::~BaseProcessor() = default;

bool BaseProcessor::_should_skip_for_cache_preservation(const ProcessorContext& context) const {
  if (context.is_resume) return true;
  const support::Value& merged = context.merged_context;
  if (!merged.is_object()) {
    throw support::TypeError("merged_context is not a mapping (got " + std::string(merged.type_name()) + ")");
  }
  auto found = merged.find("hitl_session_active");
  return found != merged.end() && support::is_set(*found);
}

}  // namespace orvo_agent_harness::agent::context_management::pipeline
