// The context road: the host builds a ProcessorContext for one model call
// and runs each processor in the pipeline's order (should_process, then
// process, then the context it returns).
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "conversation.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/media_gate.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/reasoning_scrubber.hpp"
#include "roads.hpp"
#include "runtime/event_loop.hpp"

namespace orvo_host {
namespace {

namespace pipeline = orvo_agent_harness::agent::context_management::pipeline;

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
    if (co_await processor->should_process(context)) context = co_await processor->process(context);
  }
  co_return context;
}

}  // namespace

bool run_context_road(const std::string& data_dir) {
  std::printf("== context road: filter stage before a model call\n");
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

    std::vector<std::shared_ptr<pipeline::BaseProcessor>> processors = {
        std::make_shared<pipeline::processors::ThinkingBlockCleaner>(),
        std::make_shared<pipeline::processors::MediaGateProcessor>(),
    };
    runtime::EventLoop loop;
    auto result = loop.run_until_complete(run_pipeline(processors, context));
    std::printf("%s: %zu messages, %lld tokens saved\n", file.filename().string().c_str(), result->messages.size(),
                static_cast<long long>(result->tokens_saved));
  }
  return !files.empty();
}

}  // namespace orvo_host
