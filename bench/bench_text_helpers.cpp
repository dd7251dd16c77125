// The text helpers over 1 MiB of skill text, next to python3.11's own str
// methods on the same text, timed by python3.11 once per run: the counter
// x_vs_python is our time over python's (at most 1 is the goal). Two texts:
// ASCII only, and the same with a line of Chinese and typographic quotes
// every eighth line. Both have white space at their two ends, so that strip
// has something to remove.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "growth.hpp"
#include "support/text.hpp"

namespace {

constexpr std::size_t TEXT_BYTES = 1 << 20;

const std::string& text(bool mixed) {
  static const std::string ascii = "  \n" + orvo_bench::skill_text(TEXT_BYTES) + "\n\n ";
  static const std::string with_chinese = [] {
    std::string out;
    std::size_t line = 0;
    for (const std::string& l : support::splitlines(ascii, true)) {
      if (++line % 8 == 0) out += "说明：这一步会“重试”三次，然后报告结果 — 第" + std::to_string(line) + "行。\n";
      out += l;
    }
    return out;
  }();
  return mixed ? with_chinese : ascii;
}

// Times `op` on the text and sets x_vs_python from python3.11 running
// `python` (an expression of the text s) on the same text.
template <class Op>
void versus_python(benchmark::State& state, const std::string& python, Op&& op) {
  const bool mixed = state.range(0) != 0;
  const std::string& s = text(mixed);
  state.SetLabel(mixed ? "mixed" : "ascii");
  orvo_bench::growth_loop(state, python + (mixed ? " mixed" : " ascii"), [&] { benchmark::DoNotOptimize(op(s)); },
                          [&]() -> std::optional<double> {
                            if (python.empty()) return std::nullopt;
                            return orvo_bench::python_seconds("", python, {{"s", s}});
                          });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

void BM_SplitLines(benchmark::State& state) {
  versus_python(state, "s.splitlines()", [](const std::string& s) { return support::splitlines(s); });
}
BENCHMARK(BM_SplitLines)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SplitLinesKeepEnds(benchmark::State& state) {
  versus_python(state, "s.splitlines(True)", [](const std::string& s) { return support::splitlines(s, true); });
}
BENCHMARK(BM_SplitLinesKeepEnds)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Lower(benchmark::State& state) {
  versus_python(state, "s.lower()", [](const std::string& s) { return support::py_lower(s); });
}
BENCHMARK(BM_Lower)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Strip(benchmark::State& state) {
  versus_python(state, "s.strip()", [](const std::string& s) { return support::py_strip(s); });
}
BENCHMARK(BM_Strip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Python keeps the length of a text; here it is counted, so there is no
// python figure to compare with.
void BM_CodePointLength(benchmark::State& state) {
  versus_python(state, "", [](const std::string& s) { return support::cp_len(s); });
}
BENCHMARK(BM_CodePointLength)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
