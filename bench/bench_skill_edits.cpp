// The synchronous skill-edit steps on long skills, at two sizes 16 times
// apart (growth.hpp): the unified diffs of the patch module and of a
// proposal, a SEARCH/REPLACE answer whose SEARCH text is not in the skill,
// and the parsing of a multi-file answer. Each step reports its growth from
// the smaller size to the larger (at most 20 is the goal; 16 is linear) and,
// where python3.11 does the same step (its difflib, its re), its time over
// python's.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "growth.hpp"
#include "orvo_agent_harness/agent/skills/evolution/core/proposal_assembler.hpp"
#include "orvo_agent_harness/agent/skills/evolution/pipeline/patch.hpp"
#include "support/text.hpp"

namespace {

namespace pipeline = orvo_agent_harness::agent::skills::evolution::pipeline;
using orvo_agent_harness::agent::skills::evolution::core::ProposalAssembler;
using orvo_bench::growth_loop;
using orvo_bench::LARGE;
using orvo_bench::python_seconds;
using orvo_bench::SMALL;

// The two diffs as python3.11's difflib makes them, from the texts a and b.
constexpr const char* PYTHON_PATCH_DIFF =
    "''.join(difflib.unified_diff(a.splitlines(True), b.splitlines(True), 'a/SKILL.md', 'b/SKILL.md', n=3))";
constexpr const char* PYTHON_PROPOSAL_DIFF =
    "'\\n'.join(difflib.unified_diff(a.splitlines(), b.splitlines(), 'Original SKILL', 'Proposed SKILL', n=3, "
    "lineterm=''))";

// The scan for file headers with python3.11's re and the header pattern
// (the slicing of the files after it is a copy).
constexpr const char* PYTHON_HEADER_PATTERN =
    "import re\nheader = re.compile(r'^\\*{3}\\s*File:\\s*(.+?)\\s*$', re.MULTILINE)";
constexpr const char* PYTHON_HEADER_SCAN = "[(m.group(1).strip(), m.start(), m.end()) for m in header.finditer(answer)]";

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

// `text` with a few edits spread over it: lines changed, inserted and
// removed.
std::string edited(const std::string& text) {
  std::vector<std::string> lines = support::splitlines(text, true);
  const std::size_t n = lines.size();
  for (std::size_t k = 1; k <= 5; ++k) lines[n * k / 7] = "  // edited line " + std::to_string(k) + "\n";
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(n / 3));
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(n * 2 / 3));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(n / 2), {"new line one\n", "\n", "}\n"});
  return join_lines(lines);
}

// The two texts of a diff benchmark: a skill and its edited form, or blank
// lines only and the same with a word in the middle.
std::pair<std::string, std::string> diff_texts(const benchmark::State& state, bool blank) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  if (!blank) {
    std::string skill = orvo_bench::skill_text(bytes);
    std::string changed = edited(skill);
    return {std::move(skill), std::move(changed)};
  }
  std::string lines(bytes, '\n');
  std::string changed = lines;
  changed.insert(bytes / 2, "word");
  return {std::move(lines), std::move(changed)};
}

void BM_ComputeUnifiedDiff(benchmark::State& state, bool blank) {
  const auto [a, b] = diff_texts(state, blank);
  growth_loop(
      state, blank ? "patch_diff_blank" : "patch_diff_skill",
      [&] { benchmark::DoNotOptimize(pipeline::compute_unified_diff(a, b)); },
      [&] { return python_seconds("import difflib", PYTHON_PATCH_DIFF, {{"a", a}, {"b", b}}); });
}
BENCHMARK_CAPTURE(BM_ComputeUnifiedDiff, skill, false)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ComputeUnifiedDiff, blank, true)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond);

void BM_GenerateDiff(benchmark::State& state, bool blank) {
  const auto [a, b] = diff_texts(state, blank);
  const ProposalAssembler assembler;
  growth_loop(
      state, blank ? "proposal_diff_blank" : "proposal_diff_skill",
      [&] { benchmark::DoNotOptimize(assembler._generate_diff(a, b)); },
      [&] { return python_seconds("import difflib", PYTHON_PROPOSAL_DIFF, {{"a", a}, {"b", b}}); });
}
BENCHMARK_CAPTURE(BM_GenerateDiff, skill, false)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GenerateDiff, blank, true)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond);

// A SEARCH/REPLACE answer whose SEARCH text of 160 lines (40 with the
// small sizes, so that it fits the smaller skill) comes from another skill
// of the same style: every matcher level runs and finds nothing.
void BM_ApplySkillPatchMissingSearch(benchmark::State& state) {
  constexpr std::size_t SEARCH_LINES = LARGE >= (1 << 20) ? 160 : 40;
  const std::string skill = orvo_bench::skill_text(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> other = support::splitlines(orvo_bench::skill_text(16 << 10, 2), true);
  std::string search;
  for (std::size_t i = 40; i < 40 + SEARCH_LINES; ++i) search += other.at(i);
  const std::string answer = "<<<<<<< SEARCH\n" + search + "=======\nreplaced\n>>>>>>> REPLACE\n";
  if (pipeline::apply_skill_patch(skill, answer).success) {
    state.SkipWithError("the SEARCH text was found");
    return;
  }
  growth_loop(state, "missing_search", [&] { benchmark::DoNotOptimize(pipeline::apply_skill_patch(skill, answer)); });
}
BENCHMARK(BM_ApplySkillPatchMissingSearch)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond);

// A multi-file answer: SKILL.md and three scripts, blank lines after each
// header.
void BM_ParseMultiFileFull(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::string answer = "*** Begin Files\n*** File: SKILL.md\n\n\n" + orvo_bench::skill_text(bytes / 2);
  for (int k = 1; k <= 3; ++k) {
    answer += "*** File: scripts/step" + std::to_string(k) + ".ts\n  \n\n" + orvo_bench::skill_text(bytes / 6, k + 1);
  }
  if (pipeline::parse_multi_file_full(answer).size() != 4) {
    state.SkipWithError("the answer did not parse into four files");
    return;
  }
  growth_loop(
      state, "multi_file", [&] { benchmark::DoNotOptimize(pipeline::parse_multi_file_full(answer)); },
      [&] { return python_seconds(PYTHON_HEADER_PATTERN, PYTHON_HEADER_SCAN, {{"answer", answer}}); });
}
BENCHMARK(BM_ParseMultiFileFull)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond);

}  // namespace
