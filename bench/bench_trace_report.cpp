// The trace report of a session whose error events carry long, repetitive
// retry logs: the error clustering compares every message with the cluster
// keys by the character similarity ratio, all on the event loop. The counter
// x_vs_python_heuristic compares it with python3.11 clustering the same
// messages with difflib's default popular-character heuristic, which the
// report's ratio must not use (without it python takes seconds).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "growth.hpp"
#include "orvo_agent_harness/agent/event_log/testing/scripted_event_log.hpp"
#include "orvo_agent_harness/agent/skills/evolution/pipeline/trace_inspector.hpp"
#include "runtime/event_loop.hpp"
#include "support/difflib.hpp"
#include "support/logging.hpp"

namespace {

namespace event_log = orvo_agent_harness::agent::event_log;
using orvo_agent_harness::agent::skills::evolution::pipeline::TraceInspector;

// A retry log of about `chars` characters: one line per attempt, the lines
// alike but for the attempt number, the time and the request id, which
// `variant` shifts. `kind` picks one of four errors.
std::string retry_log(int kind, int variant, std::size_t chars) {
  static const char* const errors[] = {
      "ConnectionResetError: [Errno 104] Connection reset by peer while fetching /v1/items",
      "TimeoutError: request to upstream service exceeded 30s deadline (pool exhausted)",
      "PermissionError: [Errno 13] Permission denied: '/workspace/output/report.csv'",
      "JSONDecodeError: Expecting value: line 1 column 1 (char 0) in response body"};
  std::string out;
  for (int attempt = 1; out.size() < chars; ++attempt) {
    const int stamp = variant * 97 + attempt * 13;
    out += "[12:" + std::to_string(10 + stamp / 60 % 50) + ":" + std::to_string(10 + stamp % 50) + "] attempt " +
           std::to_string(attempt) + "/60 failed: " + errors[kind] + " (request " +
           std::to_string(100000 + variant * 7919 + attempt * 31) + ")\n";
  }
  return out;
}

// 20 error events of 6.6k characters, five of each kind, the kinds
// interleaved.
void BM_TraceReportLongRepetitiveErrors(benchmark::State& state) {
  support::LogCapture quiet;  // keeps the report's info line off stderr
  event_log::testing::ScriptedEventLog log;
  event_log::SessionSummary summary;
  summary.session_id = "s";
  summary.duration_ms = 60000;
  log.set_summary("s", summary);
  std::vector<std::string> messages;
  for (int i = 0; i < 20; ++i) {
    messages.push_back(retry_log(i % 4, i, 6600));
    log.add_event("s", event_log::LogEvent{"tool_error", {{"tool_name", "fetch"}, {"error", messages.back()}}});
  }
  const TraceInspector inspector(&log);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    runtime::EventLoop loop;
    benchmark::DoNotOptimize(loop.run_until_complete(inspector.extract_trajectory("s", "fetch")));
    quiet.clear();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  static const std::optional<double> python = orvo_bench::python_seconds(R"(import difflib
def cluster(messages):
    keys = []
    for m in messages:
        if not any(difflib.SequenceMatcher(None, k, m).ratio() > 0.8 for k in keys):
            keys.append(m)
    return keys
)", "cluster(messages)", {{"messages", messages}});
  if (python && *python > 0) {
    state.counters["x_vs_python_heuristic"] = elapsed.count() / static_cast<double>(state.iterations()) / *python;
  }
}
BENCHMARK(BM_TraceReportLongRepetitiveErrors)->Unit(benchmark::kMillisecond);

// One similarity ratio of two 10k-character retry logs of the same kind.
void BM_TextRatioRepetitivePair(benchmark::State& state) {
  const std::string a = retry_log(0, 1, 10000);
  const std::string b = retry_log(0, 2, 10000);
  for (auto _ : state) benchmark::DoNotOptimize(support::text_ratio(a, b));
}
BENCHMARK(BM_TextRatioRepetitivePair)->Unit(benchmark::kMillisecond);

}  // namespace
