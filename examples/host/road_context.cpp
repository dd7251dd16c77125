// The context road: the host builds a ProcessorContext for one model call
// and runs each processor in the pipeline's order (should_process, then
// process, then the context it returns).
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "conversation.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/cache_marker_checker.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/media_gate.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/reasoning_scrubber.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/recap_processor.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/squeeze_processor.hpp"
#include "roads.hpp"
#include "runtime/event_loop.hpp"
#include "support/text.hpp"

namespace orvo_host {
namespace {

namespace pipeline = orvo_agent_harness::agent::context_management::pipeline;

constexpr std::int64_t kWindowTokens = 16000;

// Gives the recorded run what a live one carries: reasoning fields on the
// assistant turns and a screenshot in every tenth tool result.
void add_provider_fields(chat::Messages& messages) {
  int results = 0;
  for (auto& message : messages) {
    if (auto* ai = chat::as<chat::AIMessage>(message)) {
      ai->additional_kwargs["reasoning_content"] = "Let me think about the next command first.";
      support::Value block = {{"type", "thinking"}, {"thinking", "The test fails because of the import."}};
      ai->additional_kwargs["thinking_blocks"] = support::Value::array({block});
    } else if (chat::as<chat::ToolMessage>(message) && ++results % 10 == 0) {
      support::Value blocks = support::Value::array();
      blocks.push_back({{"type", "text"}, {"text", message->content}});
      blocks.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}});
      message->content = blocks;
    }
  }
}

runtime::Task<pipeline::ContextPtr> run_pipeline(std::vector<std::shared_ptr<pipeline::BaseProcessor>> processors,
                                                 pipeline::ContextPtr context) {
  for (const auto& processor : processors) {
    const bool wanted = co_await processor->should_process(context);
    if (wanted) context = co_await processor->process(context);
  }
  co_return context;
}

}  // namespace

bool run_context_road(const std::string& data_dir) {
  std::printf("== context road: the processors before a model call\n");
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    auto context = std::make_shared<pipeline::ProcessorContext>(pipeline::ProcessorContext{
        .messages = to_chat_messages(load_conversation_file(file.string())),
        .user_query = "Fix the failing test",
    });
    add_provider_fields(context->messages);
    context->metadata["supports_vision"] = false;
    context->metadata["model_name"] = "gpt-4o-mini";

    // The user asked for a fresh start: the recap replaces the old turns by
    // a summary. No model client is configured, so it is the deterministic one.
    context->metadata["force_proactive_reset"] = true;

    // A small window, so that the recorded runs need compaction.
    orvo_agent_harness::agent::context_management::infra::ContextConfig window;
    window.max_context_tokens = kWindowTokens;
    std::vector<std::shared_ptr<pipeline::BaseProcessor>> processors = {
        std::make_shared<pipeline::processors::ThinkingBlockCleaner>(),
        std::make_shared<pipeline::processors::MediaGateProcessor>(),
        std::make_shared<pipeline::processors::SqueezeProcessor>(kWindowTokens),
        std::make_shared<pipeline::processors::RecapProcessor>(window),
    };
    const size_t before = context->messages.size();
    runtime::EventLoop loop;
    auto result = loop.run_until_complete(run_pipeline(processors, context));
    std::printf("%s: %zu -> %zu messages, %lld tokens saved\n", file.filename().string().c_str(), before,
                result->messages.size(), static_cast<long long>(result->tokens_saved));
    if (result->structured_summary) {
      std::printf("summary goal: %s\n", support::cp_prefix(result->structured_summary->user_goal, 100).c_str());
    }

    // The host's explicit cache marking: a breakpoint every tenth message and
    // on the newest one, checked against the provider's limits.
    std::vector<int> candidates;
    const int count = static_cast<int>(result->messages.size());
    for (int i = 0; i < count; i += 10) candidates.push_back(i);
    candidates.push_back(count - 1);
    const auto breakpoints = pipeline::processors::validate_breakpoints(candidates, result->messages, 4, 4);
    std::printf("cache breakpoints:");
    for (int index : breakpoints) std::printf(" %d", index);
    std::printf("\n");
  }
  return !files.empty();
}

}  // namespace orvo_host
