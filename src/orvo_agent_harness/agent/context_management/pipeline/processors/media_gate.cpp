// The media gate. A model that cannot take media fails the whole call when
// it is sent some, so such a model gets none; a model that can take media
// gets the media of the newest messages only, which saves tokens. Whether the
// model takes media combines the static "supports_vision" flag of the
// model's configuration with the host's run-time capability learner.
//
// Takes BaseProcessor and ProcessorContext from the pipeline base, the media
// helpers from the host's image_utils, the capability learner and the
// custom-event dispatcher from the host, and its logger from the host's
// logger factory.
#include "orvo_agent_harness/agent/context_management/pipeline/processors/media_gate.hpp"

#include <cstdint>
#include <exception>

#include "orvo_agent_harness/toolkits/llms/capability_learner.hpp"
#include "orvo_agent_harness/utils/event_utils.hpp"
#include "orvo_agent_harness/utils/image_utils.hpp"
#include "orvo_agent_harness/utils/logger_utils.hpp"
#include "support/logging.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::context_management::pipeline::processors {
namespace {

constexpr std::int64_t TOKENS_PER_STRIPPED_MESSAGE = 500;
constexpr std::string_view LOGGER_NAME =
    "orvo_agent_harness.agent.context_management.pipeline.processors.media_gate";

support::Logger& logger() {
  static support::Logger& module_logger = utils::get_agent_logger(LOGGER_NAME);
  return module_logger;
}

// Whether the message's content is a list that holds media.
bool is_media_bearing(const chat::MessagePtr& message) {
  return message != nullptr && message->content.is_array() && utils::content_has_media(message->content);
}

}  // namespace

std::string MediaGateProcessor::name() const { return "media_gate"; }

runtime::Task<bool> MediaGateProcessor::should_process(ContextPtr context) {
  co_return !_should_skip_for_cache_preservation(*context);
}

runtime::Task<ContextPtr> MediaGateProcessor::process(ContextPtr context) {
  std::int64_t stripped_count = 0;
  const support::Value& metadata = context->metadata;

  auto vision = metadata.find("supports_vision");
  const bool supports_vision = vision == metadata.end() || support::is_set(*vision);

  bool rejects_media = false;
  auto model_name = metadata.find("model_name");
  if (model_name != metadata.end() && model_name->is_string() && support::is_set(*model_name)) {
    auto learner = toolkits::llms::get_capability_learner();
    rejects_media = support::is_set(learner->get(model_name->get_ref<const std::string&>(),
                                                 std::string(CAPABILITY_REJECTS_MEDIA), false));
  }
  const bool strip_all = !supports_vision || rejects_media;

  chat::Messages& messages = context->messages;
  const auto message_count = static_cast<long>(messages.size());
  long safe_tail_start = message_count;
  if (!strip_all) {
    int keep_media_count = DEFAULT_RETAIN_MEDIA_BLOCKS;
    for (long i = message_count - 1; i >= 0; --i) {
      if (!is_media_bearing(messages[i])) continue;
      if (--keep_media_count == 0) {
        safe_tail_start = i;
        break;
      }
    }
    if (keep_media_count > 0) safe_tail_start = 0;
  }

  for (long i = 0; i < message_count; ++i) {
    if (!strip_all && i >= safe_tail_start) break;
    const chat::MessagePtr& message = messages[i];
    if (!is_media_bearing(message)) continue;
    if (auto stripped = utils::strip_all_media_from_content(message->content)) {
      message->content = std::move(*stripped);
      ++stripped_count;
    }
  }

  if (stripped_count == 0) co_return context;

  context->tokens_saved += stripped_count * TOKENS_PER_STRIPPED_MESSAGE;
  if (strip_all) {
    logger().info("[MediaGate] Stripped ALL media from %d message(s) for text-only model", stripped_count);
  } else {
    logger().info("[MediaGate] Stripped HISTORICAL media from %d message(s) to save tokens", stripped_count);
  }

  auto config = metadata.find("runnable_config");
  support::Value runnable_config = config == metadata.end() ? support::Value() : *config;
  support::Value event_data = support::Value::object();
  event_data["step_key"] = "media_stripped";
  event_data["stripped_count"] = stripped_count;
  try {
    co_await utils::dispatch_custom_event("agent_status", std::move(event_data), std::move(runnable_config));
  } catch (const std::exception& error) {
    logger().debug("Failed to dispatch media_stripped event: %s", error.what());
  }
  co_return context;
}

}  // namespace orvo_agent_harness::agent::context_management::pipeline::processors
