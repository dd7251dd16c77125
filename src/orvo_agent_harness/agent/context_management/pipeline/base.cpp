// The context pipeline's abstract processor: the prompt-cache preservation
// check that every history-rewriting processor consults.
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"

#include "support/errors.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline {

// Implements the base processor's prompt-cache preservation check and its logging wrapper, which
// history-rewriting processors call before touching messages. The check reads only is_resume and
// merged_context; the wrapper adds one info log line when it decides to skip.
BaseProcessor::~BaseProcessor() = default;

bool BaseProcessor::_should_skip_for_cache_preservation(const ProcessorContext& context) const {
  // Tested before the mapping check, so a resumed run never raises even when merged_context is not
  // an object.
  if (context.is_resume) return true;
  const support::Value& merged = context.merged_context;
  if (!merged.is_object()) {
    throw support::TypeError("merged_context is not a mapping (got " + std::string(merged.type_name()) + ")");
  }
  auto found = merged.find("hitl_session_active");
  return found != merged.end() && support::is_set(*found);
}

bool BaseProcessor::_skip_for_cache_preservation(const ProcessorContext& context, support::Logger& logger,
                                                 std::string_view tag) const {
  if (!_should_skip_for_cache_preservation(context)) return false;
  support::Value hitl;  // None when absent
  // Needed because on the is_resume path merged_context was never checked to be an object; in that
  // case hitl stays null and prints as None.
  if (context.merged_context.is_object()) {
    auto found = context.merged_context.find("hitl_session_active");
    if (found != context.merged_context.end()) hitl = *found;
  }
  logger.info("%s Skipped for Prompt Cache preservation (is_resume=%s, hitl_session_active=%s)", tag,
              context.is_resume, hitl);
  return true;
}

}  // namespace orvo_agent_harness::agent::context_management::pipeline
