// The context pipeline's filter stage and compaction on real conversations,
// scaled by repeating the middle of a recorded run: the work done before
// every model call.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "conversation.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/media_gate.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/reasoning_scrubber.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/squeeze_processor.hpp"
#include "runtime/event_loop.hpp"
#include "support/logging.hpp"

namespace {

namespace pipeline = orvo_agent_harness::agent::context_management::pipeline;

// The recorded run with its middle repeated `times` times; every assistant
// turn carries a provider reasoning field. Fresh message objects each call.
chat::Messages scaled_run(int times) {
  static const support::Value entries =
      orvo_host::load_conversation_file(orvo_host::sample_data_dir() + "/astropy__astropy-12907.traj.json");
  support::Value scaled = support::Value::array();
  const size_t n = entries.size();
  for (size_t i = 0; i < 2 && i < n; ++i) scaled.push_back(entries[i]);
  for (int t = 0; t < times; ++t) {
    for (size_t i = 2; i + 1 < n; ++i) scaled.push_back(entries[i]);
  }
  if (n > 0) scaled.push_back(entries[n - 1]);
  chat::Messages messages = orvo_host::to_chat_messages(scaled);
  for (auto& message : messages) {
    if (auto* ai = chat::as<chat::AIMessage>(message)) {
      ai->additional_kwargs["thinking_blocks"] = support::Value::array({{{"type", "thinking"}, {"thinking", "x"}}});
    }
  }
  return messages;
}

runtime::Task<void> run(std::shared_ptr<pipeline::BaseProcessor> processor, pipeline::ContextPtr context) {
  const bool wanted = co_await processor->should_process(context);
  if (wanted) context = co_await processor->process(context);
}

template <class Processor>
void BM_Processor(benchmark::State& state) {
  support::LogCapture quiet;  // keeps the processors' log lines off stderr
  auto processor = std::make_shared<Processor>();
  for (auto _ : state) {
    state.PauseTiming();
    auto context = std::make_shared<pipeline::ProcessorContext>(pipeline::ProcessorContext{
        .messages = scaled_run(static_cast<int>(state.range(0))),
        .user_query = "fix the test",
    });
    context->metadata["supports_vision"] = false;
    runtime::EventLoop loop;
    quiet.clear();
    state.ResumeTiming();
    loop.run_until_complete(run(processor, context));
  }
}

BENCHMARK(BM_Processor<pipeline::processors::ThinkingBlockCleaner>)->Arg(1)->Arg(8);
BENCHMARK(BM_Processor<pipeline::processors::MediaGateProcessor>)->Arg(1)->Arg(8);
BENCHMARK(BM_Processor<pipeline::processors::SqueezeProcessor>)->Arg(1)->Arg(8);

}  // namespace
