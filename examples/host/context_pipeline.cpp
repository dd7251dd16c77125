/*
 * Builds and runs the host's context pipeline. make_context_pipeline puts five processors in a
 * fixed order, make_session_memo supplies the one whose session notes are filled in and marked
 * ready up front, and run_pipeline passes one ProcessorContext through them all, each processor
 * receiving the context the previous one returned. add_provider_fields is applied to recorded
 * messages first, so they carry the reasoning fields and image blocks that the processors expect
 * from a live provider.
 */
#include "context_pipeline.hpp"

#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/media_gate.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/reasoning_scrubber.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/recap_processor.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/session_memo_processor.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/squeeze_processor.hpp"
#include "orvo_agent_harness/agent/context_management/tracking/session_notes.hpp"

namespace orvo_host {

namespace processors = pipeline::processors;
namespace tracking = orvo_agent_harness::agent::context_management::tracking;
namespace infra = orvo_agent_harness::agent::context_management::infra;

// Gives the recorded run what a live one carries: reasoning fields on the
// assistant turns and a screenshot in every tenth tool result.
void add_provider_fields(chat::Messages& messages) {
  // Only tool messages are counted, because the increment sits after the && and is skipped for
  // other messages. With 25 tool results, the 10th and 20th get an image and the other 23 keep
  // their content.
  int results = 0;
  for (auto& message : messages) {
    if (auto* ai = chat::as<chat::AIMessage>(message)) {
      ai->additional_kwargs["reasoning_content"] = "Let me think about the next command first.";
      support::Value block = {{"type", "thinking"}, {"thinking", "The test fails because of the import."}};
      ai->additional_kwargs["thinking_blocks"] = support::Value::array({block});
    } else if (chat::as<chat::ToolMessage>(message) && ++results % 10 == 0) {
      support::Value blocks = support::Value::array();
      // The old content goes first, as a text block, so the result's text is kept beside the image
      // once content becomes a block list.
      blocks.push_back({{"type", "text"}, {"text", message->content}});
      blocks.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}});
      message->content = blocks;
    }
  }
}

runtime::Task<pipeline::ContextPtr> run_pipeline(Processors processors, pipeline::ContextPtr context) {
  for (const auto& processor : processors) {
    const bool wanted = co_await processor->should_process(context);
    // A skipped processor leaves the context as it was. The returned context replaces the local
    // one, so each later processor sees the changes of the ones before it.
    if (wanted) context = co_await processor->process(context);
  }
  co_return context;
}

std::shared_ptr<pipeline::BaseProcessor> make_session_memo(std::int64_t notes_cover_up_to,
                                                           std::int64_t threshold_tokens) {
  auto notes = std::make_shared<tracking::SessionNotes>();
  notes->ready = true;
  notes->set_section("task_spec", "Fix the reported bug");
  notes->set_section("worklog", "- reproduced the bug\n- patched the code\n- ran the tests");
  // The index of the last message the notes cover. The tests pass -1 for notes that cover nothing,
  // and half the run's length otherwise.
  notes->last_updated_message_idx = notes_cover_up_to;
  auto manager = std::make_shared<tracking::SessionNotesManager>();
  manager->notes = notes;
  return std::make_shared<processors::SessionMemoProcessor>(manager, threshold_tokens);
}

Processors make_context_pipeline(std::int64_t window_tokens, std::int64_t notes_cover_up_to,
                                 std::int64_t notes_threshold_tokens) {
  // The recap receives the window through a ContextConfig, while squeeze takes the raw count. Both
  // are given the same value.
  infra::ContextConfig window;
  window.max_context_tokens = window_tokens;
  // run_pipeline applies processors in this order, so squeeze works on messages already scrubbed
  // and gated, and the recap sees what squeeze and the memo left behind.
  return {
      std::make_shared<processors::ThinkingBlockCleaner>(),
      std::make_shared<processors::MediaGateProcessor>(),
      std::make_shared<processors::SqueezeProcessor>(window_tokens),
      make_session_memo(notes_cover_up_to, notes_threshold_tokens),
      std::make_shared<processors::RecapProcessor>(window),
  };
}

}  // namespace orvo_host
