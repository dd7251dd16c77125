// The media gate: the second processor of the context pipeline's filter
// stage. It removes image, video and audio content before the model call:
//   - for a model that cannot take media (metadata "supports_vision" set to
//     a false value, or the capability learner marks the model as rejecting
//     media), from every message;
//   - for a model that takes media, from every message older than the
//     second-newest media-bearing message.
// Each message whose media was removed adds 500 to `tokens_saved`; a run
// that removed anything logs one info line and sends the custom event
// "agent_status" {"step_key": "media_stripped", "stripped_count": n}.
#pragma once

#include <string>
#include <string_view>

#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {

// The capability key asked of the capability learner.
inline constexpr std::string_view CAPABILITY_REJECTS_MEDIA = "rejects_media";
// For a model that takes media: how many of the newest media-bearing
// messages keep their media (messages, not blocks).
inline constexpr int DEFAULT_RETAIN_MEDIA_BLOCKS = 2;

class MediaGateProcessor : public BaseProcessor {
 public:
  // "media_gate".
  std::string name() const override;

  // True exactly when the cache preservation check answers false. Raises
  // what the check raises. Never suspends.
  runtime::Task<bool> should_process(ContextPtr context) override;

  // Removes media as described above and gives back the same context. Does
  // not repeat the preservation check. Reads metadata "supports_vision"
  // (true when absent), "model_name" (the learner is asked only for a
  // non-empty text) and "runnable_config" (passed with the event).
  // Errors of the capability learner propagate before anything changes;
  // errors of the media helpers propagate from the walk under way (contents
  // already replaced stay replaced; no credit, log or event follow). A failed
  // event dispatch is logged at debug level ("Failed to dispatch
  // media_stripped event: %s") and the context is given back normally;
  // cancellation is not caught.
  runtime::Task<ContextPtr> process(ContextPtr context) override;
};

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
