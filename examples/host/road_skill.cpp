// The skill road: the host records a skill's usage in the store, counts task
// executions with the monitor, and when a scan is due the monitor diagnoses
// the skill, has the model confirm, and hands it to the evolution engine.
// The engine here is the host's in miniature: it asks its "model" for an
// edit, applies it as a patch and assembles the reviewable proposal.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "chat/model.hpp"
#include "orvo_agent_harness/agent/skills/evolution/core/proposal_assembler.hpp"
#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"
#include "orvo_agent_harness/agent/skills/evolution/db/store.hpp"
#include "orvo_agent_harness/agent/skills/evolution/core/engine.hpp"
#include "orvo_agent_harness/agent/skills/evolution/infra/monitor.hpp"
#include "orvo_agent_harness/agent/skills/evolution/pipeline/patch.hpp"
#include "roads.hpp"
#include "runtime/event_loop.hpp"
#include "support/fs.hpp"
#include "support/isotime.hpp"

namespace orvo_host {
namespace {

namespace evo = orvo_agent_harness::agent::skills::evolution;

// Steps 1 and 2 of this text appear word for word in the SEARCH block of kRepairEdit, and
// fix_skill patches the stored copy of this content with that edit.
constexpr const char* kSkillContent =
    "---\n"
    "name: csv-report\n"
    "description: Summarise a CSV file as a Markdown table\n"
    "---\n"
    "# CSV report\n"
    "\n"
    "1. Read the file with `open(path)`.\n"
    "2. Split each line on commas.\n"
    "3. Print the rows as a Markdown table.\n";

// What the engine's model answers when asked to repair the skill.
constexpr const char* kRepairEdit =
    "<<<<<<< SEARCH\n"
    "1. Read the file with `open(path)`.\n"
    "2. Split each line on commas.\n"
    "=======\n"
    "1. Read the file with `open(path, newline=\"\", encoding=\"utf-8\")`.\n"
    "2. Parse it with the `csv` module, so quoted commas stay inside their field.\n"
    ">>>>>>> REPLACE\n"
    "---EDIT_SUMMARY---\n"
    "{\"change\": \"parse with the csv module\", \"reason\": \"quoted commas split fields\"}\n";

// The monitor's confirmation model: agrees with every proposed evolution.
class AgreeingClient : public chat::GenerateClient {
 public:
  // Both arguments are ignored. Every call yields {"content": "yes"}, the mapping shape
  // GenerateClient promises, so each confirmation the monitor asks for gets the same answer.
  runtime::Task<support::Value> generate(std::string prompt, int max_tokens) override {
    (void)prompt;
    (void)max_tokens;
    co_return support::Value{{"content", "yes"}};
  }
};

// The engine loads the skill from the same store the monitor reads, patches it with the fixed edit
// and builds a FIX proposal. It holds the store by reference, so the store must outlive it.
class PatchingEngine : public evo::core::SkillEvolutionEngine {
 public:
  explicit PatchingEngine(evo::db::SkillStore& store) : store_(store) {}

  runtime::Task<std::optional<evo::core::EvolutionProposal>> fix_skill(std::string skill_id,
                                                                       std::string error_message,
                                                                       std::string task_context) override {
    // For an unknown skill id this yields no proposal.
    std::optional<evo::core::SkillRecord> skill = store_.load_record(skill_id);
    if (!skill) co_return std::nullopt;
    std::printf("engine: repairing %s after \"%s\"\n", skill_id.c_str(), error_message.c_str());
    auto patched = evo::pipeline::apply_skill_patch(skill->content, kRepairEdit);
    // A failed patch is printed and yields no proposal, not an error.
    if (!patched.ok()) {
      std::printf("engine: edit not applied: %s\n", patched.error_message.c_str());
      co_return std::nullopt;
    }
    evo::core::ProposalAssembler assembler;
    // The score 0.8 and the reason are fixed; task_context is passed through unchanged from the
    // caller.
    co_return assembler.build_proposal(*skill, evo::core::EvolutionType::FIX, patched.content, 0.8,
                                       "quoted commas split fields", task_context);
  }

 private:
  evo::db::SkillStore& store_;
};

// created_at and updated_at get the same timestamp.
evo::core::SkillRecord sample_skill() {
  evo::core::SkillRecord skill;
  skill.skill_id = "csv-report-v1";
  skill.name = "csv-report";
  skill.description = "Summarise a CSV file as a Markdown table";
  skill.content = kSkillContent;
  skill.path = "skills/csv-report/SKILL.md";
  skill.created_at = skill.updated_at = support::now_utc();
  return skill;
}

// The skill is saved first, then the metrics and the analysis, which refer to it by the same id
// "csv-report-v1".
runtime::Task<bool> skill_road(evo::db::SkillStore& store) {
  co_await store.save_skill(sample_skill());

  // Ten selections; the skill was applied four times, so it fell back six.
  evo::core::SkillMetrics metrics;
  metrics.total_selections = 10;
  metrics.applied_count = 4;
  // Of the four applications two completed and only one succeeded, and the last two failed in a
  // row.
  metrics.completed_count = 2;
  metrics.success_count = 1;
  metrics.consecutive_failures = 2;
  co_await store.update_metrics("csv-report-v1", metrics);

  evo::core::ExecutionAnalysis analysis;
  analysis.skill_id = "csv-report-v1";
  analysis.task_id = "task-17";
  analysis.error_message = "ValueError: too many values to unpack";
  analysis.root_cause = "a quoted field held a comma";
  analysis.task_context = "Summarise sales.csv";
  analysis.analyzed_at = support::now_utc();
  co_await store.save_analysis(analysis);

  PatchingEngine engine(store);
  AgreeingClient client;
  evo::infra::MetricMonitorOptions options;
  // The five increments below equal this interval; if should_scan still reports no scan due, the
  // road returns false without scanning.
  options.scan_interval = 5;
  // The callback only prints; the success flag and the duration come from the monitor.
  options.on_evolution_complete = evo::infra::EvolutionCompleteCallback(
      [](std::string skill_id, std::string evo_type, bool success, std::int64_t duration_ms) {
        std::printf("monitor: evolution of %s (%s) %s in %lld ms\n", skill_id.c_str(), evo_type.c_str(),
                    success ? "succeeded" : "failed", static_cast<long long>(duration_ms));
      });
  // The monitor keeps the store, the engine and the client pointer, all locals declared before it,
  // so they outlive it in this coroutine.
  evo::infra::MetricMonitor monitor(store, engine, &client, options);

  for (int run = 0; run < 5; ++run) monitor.increment_execution_count();
  if (!monitor.should_scan()) co_return false;
  auto proposals = co_await monitor.scan_and_evolve();
  for (const auto& proposal : proposals) {
    std::printf("proposal for %s (score %.2f):\n%s\n", proposal.skill_id.c_str(), proposal.score,
                proposal.diff.c_str());
  }
  std::printf("monitor stats: %s\n", support::py_str(monitor.get_stats()).c_str());
  // The road succeeds only when the scan gave at least one proposal.
  co_return !proposals.empty();
}

}  // namespace

bool run_skill_road() {
  std::printf("== skill road: usage, scan, diagnosis, confirmation, patch, proposal\n");
  // The temporary directory gives the store a fresh database file on each run.
  support::TempDir dir;
  evo::db::SkillStore store(dir.path() / "skills.db");
  runtime::EventLoop loop;
  const bool ok = loop.run_until_complete(skill_road(store));
  // The store is closed once the loop has finished and before the directory goes away, since dir
  // was declared first and is destroyed last.
  store.close();
  return ok;
}

}  // namespace orvo_host
