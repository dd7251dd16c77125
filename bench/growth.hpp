// Shared pieces of the growth benchmarks: the two input sizes, a timed loop
// that reports how the larger size compares with the smaller one and with
// python3.11 doing the same, and the long skill texts the edit steps work on.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "support/testing/python_reference.hpp"
#include "support/value.hpp"

namespace orvo_bench {

// The two sizes in bytes of every growth benchmark, 16 times apart: 64 KiB
// and 1 MiB in an optimised build; 4 KiB and 64 KiB in a debug or sanitized
// build, so that one brief run of every benchmark stays short there.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
inline constexpr std::int64_t SMALL = 64 << 10;
inline constexpr std::int64_t LARGE = 1 << 20;
inline constexpr const char* GROWTH_COUNTER = "x_vs_64KiB";
#else
inline constexpr std::int64_t SMALL = 4 << 10;
inline constexpr std::int64_t LARGE = 64 << 10;
inline constexpr const char* GROWTH_COUNTER = "x_vs_4KiB";
#endif

// The seconds python3.11 takes to run `statement` once (the best of three
// timings of enough runs to last 50 ms; one timing when a run lasts a
// second), after `prelude`, with the members of the object `inputs` bound
// to their names. Nothing without python3.11.
inline std::optional<double> python_seconds(const std::string& prelude, const std::string& statement,
                                            const support::Value& inputs) {
  if (!support::testing::python_available()) return std::nullopt;
  const support::Value seconds = support::testing::run_python(R"(import json, sys, timeit
with open(sys.argv[1], encoding="utf-8") as f:
    job = json.load(f)
names = dict(job["inputs"])
exec(job["prelude"], names)
timer = timeit.Timer(job["statement"], globals=names)
number = 1
while (spent := timer.timeit(number)) < 0.05:
    number *= 2
best = (spent if spent >= 1 else min([spent] + timer.repeat(repeat=2, number=number))) / number
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(best, f)
)", support::Value{{"prelude", prelude}, {"statement", statement}, {"inputs", inputs}});
  return seconds.get<double>();
}

// Runs the benchmark loop over `op` and gives the mean seconds of one
// iteration. Under `family`, the run at size SMALL records its mean; the run
// at LARGE (registered after it) sets the counter GROWTH_COUNTER to its mean
// over that of SMALL: at most 20 means no quadratic growth (16 is linear).
// With `python` (giving the seconds python3.11 takes for the same step; asked
// once per family and size), the counter x_vs_python is the mean over it.
template <class Op>
double growth_loop(benchmark::State& state, const std::string& family, Op&& op,
                   const std::function<std::optional<double>()>& python = {}) {
  static std::map<std::string, double> small_means;
  static std::map<std::pair<std::string, std::int64_t>, std::optional<double>> python_figures;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) op();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double mean = elapsed.count() / static_cast<double>(state.iterations());
  if (state.range(0) == SMALL) small_means[family] = mean;
  const auto small = small_means.find(family);
  if (state.range(0) == LARGE && small != small_means.end() && small->second > 0) {
    state.counters[GROWTH_COUNTER] = mean / small->second;
  }
  if (python) {
    const auto key = std::make_pair(family, state.range(0));
    if (!python_figures.contains(key)) python_figures[key] = python();
    const std::optional<double> seconds = python_figures[key];
    if (seconds && *seconds > 0) state.counters["x_vs_python"] = mean / *seconds;
  }
  return mean;
}

// A small deterministic generator, the same on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::size_t below(std::size_t n) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::size_t>(state_ % n);
  }

 private:
  std::uint64_t state_;
};

// A SKILL.md of at least `bytes` bytes as a user writes one: sections of
// prose and TypeScript helpers, so that blank lines, "}" lines and fence
// lines repeat throughout while the other lines are mostly distinct. A
// different `seed` gives text of the same style with other words.
inline std::string skill_text(std::size_t bytes, std::uint64_t seed = 1) {
  static const char* const words[] = {
      "fetch", "page", "retry", "token", "cache", "report", "parse", "header", "value", "result", "error",
      "client", "request", "timeout", "status", "record", "index", "batch", "queue", "limit", "offset",
      "config", "session", "user", "table", "column", "schema", "field", "entry", "output", "input",
      "stream", "buffer", "chunk", "range", "filter", "sort", "merge", "split", "encode", "decode", "hash"};
  constexpr std::size_t word_count = sizeof(words) / sizeof(words[0]);
  Rng rng(seed);
  auto word = [&] { return std::string(words[rng.below(word_count)]); };
  auto sentence = [&](std::size_t n) {
    std::string s = word();
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    for (std::size_t i = 1; i < n; ++i) s += " " + word();
    return s + ".";
  };
  std::string out = "---\nname: generated-skill\ndescription: " + sentence(12) + "\n---\n\n# Generated skill\n\n";
  for (std::size_t step = 1; out.size() < bytes; ++step) {
    const std::string n = std::to_string(step * 7 + seed);
    const std::string fn = word() + "_" + word() + n;
    out += "## Step " + std::to_string(step) + ": " + sentence(4) + "\n\n";
    out += sentence(10 + rng.below(8)) + "\n" + sentence(6 + rng.below(8)) + "\n\n";
    out += "```ts\nexport async function " + fn + "(" + word() + ": string, " + word() + "Limit = " + n +
           "): Promise<" + word() + "Result> {\n";
    out += "  const " + word() + " = await " + word() + "(" + word() + ", \"" + word() + "-" + n + "\");\n";
    out += "  if (!" + word() + "." + word() + ") {\n";
    out += "    throw new Error(\"" + sentence(5) + " (" + n + ")\");\n";
    out += "  }\n";
    out += "  for (const " + word() + " of " + word() + "s) {\n";
    out += "    " + word() + ".push(" + word() + "(" + word() + ", " + n + "));\n";
    out += "  }\n";
    out += "  return { " + word() + ", " + word() + ": " + n + " };\n";
    out += "}\n```\n\n";
  }
  return out;
}

}  // namespace orvo_bench
