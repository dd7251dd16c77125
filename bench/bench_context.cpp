// The context pipeline before a model call (reasoning scrubber, media gate,
// squeeze, session memo, recap with its deterministic fallback) on a real
// conversation scaled by repeating the middle of a recorded run to about
// 1,000, 10,000 and 100,000 messages.
//
// Targets, read from the user counters of one run:
//   growth_10x    each processor (and the whole pipeline) is linear: its time
//                 at a size within 12x of its time at a tenth of that size;
//   vs_deep_copy  the whole pipeline over 10,000 messages within 20x of one
//                 deep copy of the same message list.
// The processors read a context several times over; a context of 1,000
// messages (about 4 MB of text) stays in the processor cache between those
// readings, one of 10,000 does not. BM_ReferenceWalks shows what that costs
// on the machine at hand: three token estimates of the same list, plain
// linear work, with its own growth_10x to read the processors' figures by.
// Each iteration runs a batch of contexts that together hold about as many
// messages as the largest size, so that the smaller sizes do not run from the
// cache; the Time column is that of a batch, run_ms that of one context. The
// input messages stay held while the processors run, as the host's history
// holds them, so freeing what a processor drops is not timed.
// ORVO_BENCH_MAX_MESSAGES (environment) leaves out the larger sizes, e.g. in
// the sanitized CI build; without it every size runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "context_pipeline.hpp"
#include "conversation.hpp"
#include "orvo_agent_harness/agent/context_management/infra/schemas.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/base.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/media_gate.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/reasoning_scrubber.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/recap_processor.hpp"
#include "orvo_agent_harness/agent/context_management/pipeline/processors/squeeze_processor.hpp"
#include "runtime/event_loop.hpp"
#include "orvo_agent_harness/utils/token_estimation.hpp"
#include "support/logging.hpp"

namespace {

namespace pipeline = orvo_agent_harness::agent::context_management::pipeline;
namespace processors = pipeline::processors;
namespace infra = orvo_agent_harness::agent::context_management::infra;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kWindowTokens = 16000;
// Messages behind the session notes' last covered one.
constexpr std::int64_t kUncoveredMessages = 40;

long max_messages() {
  const char* limit = std::getenv("ORVO_BENCH_MAX_MESSAGES");
  return limit != nullptr ? std::atol(limit) : 100000;
}

void sizes(benchmark::internal::Benchmark* bench) {
  for (long size : {1000L, 10000L, 100000L}) {
    if (size <= max_messages()) bench->Arg(size);
  }
  bench->UseManualTime()->Unit(benchmark::kMillisecond);
}

chat::MessagePtr copy_of(const chat::MessagePtr& message) {
  if (auto* m = chat::as<chat::AIMessage>(message)) return std::make_shared<chat::AIMessage>(*m);
  if (auto* m = chat::as<chat::ToolMessage>(message)) return std::make_shared<chat::ToolMessage>(*m);
  if (auto* m = chat::as<chat::HumanMessage>(message)) return std::make_shared<chat::HumanMessage>(*m);
  return std::make_shared<chat::SystemMessage>(*chat::as<chat::SystemMessage>(message));
}

// New message objects with the same fields: what a processor may change in
// place is then its own.
chat::Messages deep_copy(const chat::Messages& messages) {
  chat::Messages copy;
  copy.reserve(messages.size());
  for (const auto& message : messages) copy.push_back(copy_of(message));
  return copy;
}

// The astropy run: its system message and task, then its other messages
// repeated to about `size` messages, each copy with call ids of its own.
// Assistant turns carry provider reasoning fields and every tenth tool result
// an image, as in the example host. Built once per size.
const chat::Messages& scaled_run(long size) {
  static std::map<long, chat::Messages> runs;
  auto found = runs.find(size);
  if (found != runs.end()) return found->second;
  const chat::Messages recorded = orvo_host::to_chat_messages(
      orvo_host::load_conversation_file(orvo_host::sample_data_dir() + "/astropy__astropy-12907.traj.json"));
  chat::Messages run(recorded.begin(), recorded.begin() + 2);
  const long middle = static_cast<long>(recorded.size()) - 2;
  const long copies = std::max(1L, std::lround(static_cast<double>(size - 2) / static_cast<double>(middle)));
  for (long copy = 0; copy < copies; ++copy) {
    const std::string suffix = "-" + std::to_string(copy);
    for (auto it = recorded.begin() + 2; it != recorded.end(); ++it) {
      chat::MessagePtr message = copy_of(*it);
      if (auto* ai = chat::as<chat::AIMessage>(message)) {
        for (auto& call : ai->tool_calls) call.id += suffix;
      } else if (auto* tool = chat::as<chat::ToolMessage>(message)) {
        tool->tool_call_id += suffix;
      }
      run.push_back(std::move(message));
    }
  }
  orvo_host::add_provider_fields(run);
  return runs.emplace(size, std::move(run)).first->second;
}

pipeline::ContextPtr make_context(chat::Messages messages) {
  auto context = std::make_shared<pipeline::ProcessorContext>(
      pipeline::ProcessorContext{.messages = std::move(messages), .user_query = "Fix the failing test"});
  context->metadata["supports_vision"] = false;
  context->metadata["force_proactive_reset"] = true;  // the recap runs, without a model: its fallback
  return context;
}

// The session memo acts from its usual threshold, 115200 tokens.
constexpr std::int64_t kNotesThresholdTokens = 115200;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Mean seconds of one run per size of each benchmark, for the growth
// counters.
std::map<std::string, std::map<long, double>>& means() {
  static std::map<std::string, std::map<long, double>> table;
  return table;
}

// Reports one benchmark's result: the time of one run over a context of
// `messages` messages (run_ms), the messages processed per second, and
// growth_10x when the size a tenth as large ran before in this program.
// `seconds` is the time of all `batch` runs of every iteration.
void report(benchmark::State& state, const std::string& name, long size, long messages, long batch, double seconds) {
  const double runs = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  const double mean = seconds / runs;
  means()[name][size] = mean;
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["run_ms"] = 1000.0 * mean;
  state.SetItemsProcessed(static_cast<std::int64_t>(runs) * messages);
  auto& by_size = means()[name];
  if (auto smaller = by_size.find(size / 10); smaller != by_size.end() && smaller->second > 0) {
    state.counters["growth_10x"] = mean / smaller->second;
  }
}

// How many contexts of `size` messages one measurement runs: together they
// hold about as many messages as the largest size, so that every size works
// on the same amount of memory and the cache does not pass for growth.
long batch_of(long size) { return std::max(1L, max_messages() / size); }

// One processor's should_process and process, over fresh copies of the run.
void BM_Processor(benchmark::State& state, const std::string& name,
                  std::function<std::shared_ptr<pipeline::BaseProcessor>(long messages)> make) {
  support::LogCapture quiet;  // keeps the processors' log lines off stderr
  const long size = state.range(0);
  const chat::Messages& run = scaled_run(size);
  auto processor = make(static_cast<long>(run.size()));
  const long batch = batch_of(size);
  double total = 0;
  for (auto _ : state) {
    std::vector<chat::Messages> inputs;  // held, as the host holds its history
    std::vector<pipeline::ContextPtr> contexts;
    for (long i = 0; i < batch; ++i) {
      inputs.push_back(deep_copy(run));
      contexts.push_back(make_context(inputs.back()));
    }
    runtime::EventLoop loop;
    quiet.clear();
    const auto start = Clock::now();
    for (const auto& context : contexts) {
      benchmark::DoNotOptimize(loop.run_until_complete(orvo_host::run_pipeline({processor}, context)));
    }
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    total += elapsed;
  }
  report(state, name, size, static_cast<long>(run.size()), batch, total);
}

BENCHMARK_CAPTURE(BM_Processor, scrubber, "scrubber",
                  [](long) { return std::make_shared<processors::ThinkingBlockCleaner>(); })
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Processor, media_gate, "media_gate",
                  [](long) { return std::make_shared<processors::MediaGateProcessor>(); })
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Processor, squeeze, "squeeze",
                  [](long) { return std::make_shared<processors::SqueezeProcessor>(kWindowTokens); })
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Processor, session_memo, "session_memo",
                  [](long messages) {
                    return orvo_host::make_session_memo(messages - kUncoveredMessages - 1, kNotesThresholdTokens);
                  })
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Processor, recap_fallback, "recap_fallback", [](long) {
  infra::ContextConfig window;
  window.max_context_tokens = kWindowTokens;
  return std::make_shared<processors::RecapProcessor>(window);
})->Apply(sizes);

// The whole pipeline, and in the same iterations the reference: one deep
// copy of the same message list (both per context of a batch as above).
void BM_Pipeline(benchmark::State& state) {
  support::LogCapture quiet;
  const long size = state.range(0);
  const chat::Messages& run = scaled_run(size);
  const auto messages = static_cast<std::int64_t>(run.size());
  const long batch = batch_of(size);
  double total = 0;
  double copying = 0;
  for (auto _ : state) {
    std::vector<chat::Messages> inputs;  // held, as the host holds its history
    const auto copy_start = Clock::now();
    for (long i = 0; i < batch; ++i) inputs.push_back(deep_copy(run));
    copying += seconds_since(copy_start);
    std::vector<pipeline::ContextPtr> contexts;
    for (const auto& input : inputs) contexts.push_back(make_context(input));
    runtime::EventLoop loop;
    quiet.clear();
    const auto start = Clock::now();
    for (const auto& context : contexts) {
      auto chain = orvo_host::make_context_pipeline(kWindowTokens, messages - kUncoveredMessages - 1,
                                                    kNotesThresholdTokens);
      benchmark::DoNotOptimize(loop.run_until_complete(orvo_host::run_pipeline(std::move(chain), context)));
    }
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    total += elapsed;
  }
  report(state, "pipeline", size, static_cast<long>(messages), batch, total);
  state.counters["deep_copy_ms"] =
      1000.0 * copying / static_cast<double>(state.iterations()) / static_cast<double>(batch);
  if (copying > 0) state.counters["vs_deep_copy"] = total / copying;
}
BENCHMARK(BM_Pipeline)->Apply(sizes);

// The reference for the cache: three token estimates of each context of a
// batch, one after the other, as a processor reads its context more than
// once.
void BM_ReferenceWalks(benchmark::State& state) {
  const long size = state.range(0);
  const chat::Messages& run = scaled_run(size);
  const long batch = batch_of(size);
  double total = 0;
  for (auto _ : state) {
    std::vector<chat::Messages> inputs;
    for (long i = 0; i < batch; ++i) inputs.push_back(deep_copy(run));
    const auto start = Clock::now();
    for (const auto& input : inputs) {
      for (int walk = 0; walk < 3; ++walk) {
        benchmark::DoNotOptimize(orvo_agent_harness::utils::estimate_messages_tokens(input));
      }
    }
    const double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    total += elapsed;
  }
  report(state, "reference_walks", size, static_cast<long>(run.size()), batch, total);
}
BENCHMARK(BM_ReferenceWalks)->Apply(sizes);

}  // namespace
