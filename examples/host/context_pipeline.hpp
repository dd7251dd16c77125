// The host's context pipeline for one model call: how it runs the
// processors, and the processors it runs over the sample conversations (for
// the context road, its tests and the benchmarks).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "chat/messages.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"
#include "runtime/task.hpp"

namespace orvo_host {

namespace pipeline = orvo_agent_harness::agent::context_management::pipeline;
using Processors = std::vector<std::shared_ptr<pipeline::BaseProcessor>>;

// Gives a recorded run what a live one carries: reasoning fields on the
// assistant turns and a screenshot in every tenth tool result (the changed
// results get new content; the message objects are changed in place).
void add_provider_fields(chat::Messages& messages);

// Asks each processor in turn whether it runs for `context`, awaits its
// process when it does and goes on with the context it gives back; gives the
// last one. Errors of a processor propagate.
runtime::Task<pipeline::ContextPtr> run_pipeline(Processors processors, pipeline::ContextPtr context);

// A session memo processor acting from `threshold_tokens`, with session notes
// that are ready and cover the messages up to `notes_cover_up_to`.
std::shared_ptr<pipeline::BaseProcessor> make_session_memo(std::int64_t notes_cover_up_to,
                                                           std::int64_t threshold_tokens);

// The pipeline's processors in their order: reasoning scrubber, media gate,
// squeeze and recap for a window of `window_tokens`, with the session memo of
// make_session_memo between squeeze and recap.
Processors make_context_pipeline(std::int64_t window_tokens, std::int64_t notes_cover_up_to,
                                 std::int64_t notes_threshold_tokens);

}  // namespace orvo_host
