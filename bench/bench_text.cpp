// The text facilities on real conversation text: JSON reading and writing of
// a whole recorded run, the similarity ratio of two tool outputs, and the
// unified diff of two long texts.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "conversation.hpp"
#include "support/difflib.hpp"
#include "support/json_text.hpp"
#include "support/text.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string& sample_text() {
  static const std::string text = read_file(orvo_host::sample_data_dir() + "/astropy__astropy-12907.traj.json");
  return text;
}

// The contents of the run's tool messages, in order.
const std::vector<std::string>& tool_outputs() {
  static const std::vector<std::string> outputs = [] {
    std::vector<std::string> out;
    // The parsed run is held by name: a range over a member of the temporary
    // would read it after its end.
    const support::Value run = support::parse_json(sample_text());
    for (const auto& entry : run.at("messages")) {
      if (entry.value("role", "") == "tool") out.push_back(entry.value("content", ""));
    }
    return out;
  }();
  return outputs;
}

void BM_ParseJsonRun(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(support::parse_json(sample_text()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample_text().size()));
}
BENCHMARK(BM_ParseJsonRun);

void BM_DumpJsonRun(benchmark::State& state) {
  const support::Value run = support::parse_json(sample_text());
  for (auto _ : state) benchmark::DoNotOptimize(support::dump_json(run));
}
BENCHMARK(BM_DumpJsonRun);

// Ratio of neighbouring tool outputs cut to the given number of code points.
void BM_TextRatio(benchmark::State& state) {
  const auto& outputs = tool_outputs();
  const size_t cut = size_t(state.range(0));
  std::vector<std::string> cuts;
  for (const auto& o : outputs) cuts.push_back(support::cp_prefix(o, cut));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(support::text_ratio(cuts[i % cuts.size()], cuts[(i + 1) % cuts.size()]));
    ++i;
  }
}
BENCHMARK(BM_TextRatio)->Arg(200)->Arg(2000);

void BM_UnifiedDiffOfLongOutputs(benchmark::State& state) {
  const auto& outputs = tool_outputs();
  std::string a, b;
  for (size_t i = 0; i < outputs.size(); ++i) (i % 3 ? a : b) += outputs[i];
  const auto la = support::splitlines(a, true);
  const auto lb = support::splitlines(b, true);
  for (auto _ : state) benchmark::DoNotOptimize(support::unified_diff(la, lb, "a/x", "b/x", 3, "\n"));
}
BENCHMARK(BM_UnifiedDiffOfLongOutputs);

}  // namespace
