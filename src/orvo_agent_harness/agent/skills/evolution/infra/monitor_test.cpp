/*
 * Exercises the metric monitor, which picks active skills whose usage rates look unhealthy, can
 * ask a chat model to confirm each pick, and asks the evolution engine for proposals. The tests
 * cover construction checks, scan counting, statistics, the diagnosis rules, the confirmation
 * prompt and answer parsing, and scans with their callbacks and concurrency permits. They also
 * cover the background scheduler's timing and the tool degradation check. Every test shares one
 * fixture: a real store on a temporary file with two queries overridden, a scripted engine and
 * model, a log capture, and an event loop on a paused clock. On that clock sleeps advance virtual
 * time at once, so timings can be compared exactly.
 */
#include "orvo_agent_harness/agent/skills/evolution/infra/monitor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat/testing/fake_model.hpp"
#include "runtime/clock.hpp"
#include "runtime/errors.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/gather.hpp"
#include "runtime/sleep.hpp"
#include "support/fs.hpp"
#include "support/logging.hpp"
#include "support/testing/python_reference.hpp"

namespace {

namespace evo = orvo_agent_harness::agent::skills::evolution;
namespace core = evo::core;
namespace infra = evo::infra;
using Engine = evo::core::SkillEvolutionEngine;
using orvo_agent_harness::agent::skills::dependency::SkillDependencyTracker;
using orvo_agent_harness::agent::tool_quality::DegradedTool;
using orvo_agent_harness::agent::tool_quality::ToolQualityMonitor;
using Lines = std::vector<std::string>;

// lines() keeps only records from this logger name; the "[ToolDegradation]" messages are expected
// through it too, so both message prefixes share it.
constexpr std::string_view kLogger = "orvo_agent_harness.agent.skills.evolution.infra.monitor";

// A real store on a temporary file whose skill queries return crafted records.
class CraftedStore : public evo::db::SkillStore {
 public:
  // The base store is built on the real path, so save_analysis, analysis reads and close behave as
  // the store itself does; only the two skill queries below are replaced.
  explicit CraftedStore(const std::filesystem::path& path) : evo::db::SkillStore(path) {}

  // The loop time is recorded before the error check, so failing reads are timed as well; the
  // scheduler tests use these times to see when each scan began.
  std::vector<core::SkillRecord> get_active_skills() override {
    reads.push_back(runtime::monotonic());
    // Setting active_error makes every scan fail at its first step with this message.
    if (active_error) throw std::runtime_error(*active_error);
    return active;
  }
  // Serves the degradation check's per-skill lookups; an unknown id yields nullopt, which the
  // check skips without logging.
  std::optional<core::SkillRecord> load_record(const std::string& skill_id) override {
    auto found = records.find(skill_id);
    if (found == records.end()) return std::nullopt;
    return found->second;
  }

  // Returned as is by each scan, in this order, which is the candidate order that results keep.
  std::vector<core::SkillRecord> active;
  // Keyed by skill id; only load_record reads it, so scans never see these records.
  std::map<std::string, core::SkillRecord> records;
  std::optional<std::string> active_error;
  std::vector<double> reads;  // loop times of get_active_skills
};

// Rates are passed as fallback, applied, completion, effective; the default of 10 selections is
// above the minimum a scan requires, which the selection test puts between 4 and 5.
core::SkillRecord skill(const std::string& id, const std::string& name, double fallback, double applied,
                        double completion, double effective, std::int64_t selections = 10) {
  core::SkillRecord record;
  record.skill_id = id;
  record.name = name;
  record.description = "Parses CSV files";
  record.metrics = core::SkillMetrics::with_rates(fallback, applied, completion, effective);
  record.metrics.total_selections = selections;
  return record;
}
// Diagnosed FIX (rule 1) and DERIVED (rule 3).
core::SkillRecord broken(const std::string& id, const std::string& name) { return skill(id, name, 0.8, 0.2, 0.5, 0.5); }
// A fallback of 0.1 misses rule 1 and a completion of 0.9 misses rule 2, so rule 3 applies:
// applied 0.9 is above 0.2 and effectiveness 0.5 counts as moderate.
core::SkillRecord mediocre(const std::string& id, const std::string& name) {
  return skill(id, name, 0.1, 0.9, 0.9, 0.5);
}

// Only skill_id is set, because the tests compare proposals only through ids().
core::EvolutionProposal proposal(const std::string& skill_id) {
  core::EvolutionProposal p;
  p.skill_id = skill_id;
  return p;
}

std::vector<std::string> ids(const std::vector<core::EvolutionProposal>& proposals) {
  std::vector<std::string> out;
  for (const auto& p : proposals) out.push_back(p.skill_id);
  return out;
}

// The task id and the analysis time both come from the day, so a larger day is a newer analysis;
// the day must be a valid day of the month.
core::ExecutionAnalysis analysis(const std::string& skill_id, int day, bool success, std::string error,
                                 std::string root_cause, std::string task_context = "") {
  core::ExecutionAnalysis a;
  a.skill_id = skill_id;
  a.task_id = "task-" + std::to_string(day);
  a.success = success;
  a.error_message = std::move(error);
  a.root_cause = std::move(root_cause);
  a.task_context = std::move(task_context);
  a.analyzed_at = support::DateTime{2026, 1, day, 12, 0, 0, 0, std::nullopt};
  return a;
}

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// What the evolution-complete callback saw.
struct Report {
  // Matches the four arguments the monitor passes to the evolution-complete callback, in the same
  // order.
  std::string skill_id;
  std::string evo_type;
  bool success;
  // The tests show this measures only the engine call: with one permit both reports read 2000 even
  // though the second evolution waited 3 s for its permit.
  std::int64_t duration_ms;
};

// The sleep comes before the failure and the record, so an async callback holds loop time (and, as
// tested, its permit) even when it raises.
runtime::Task<void> record_async(std::vector<Report>* reports, Report report, double pause, bool fail) {
  co_await runtime::sleep(pause);
  if (fail) throw std::runtime_error("callback boom");
  reports->push_back(report);
}

// Async scan callback body: one second of loop time, then it either raises or keeps the stats.
runtime::Task<void> stats_async(std::vector<support::Value>* seen, support::Value stats, bool fail) {
  co_await runtime::sleep(1);
  if (fail) throw std::runtime_error("callback boom");
  seen->push_back(std::move(stats));
}

// Throws synchronously from inside the callback, which lets the tests check that plain callbacks
// are guarded like async ones.
infra::EvolutionCompleteCallback plain_reporter(std::vector<Report>* reports, bool fail = false) {
  return infra::EvolutionCompleteCallback::Plain(
      [reports, fail](std::string id, std::string type, bool success, std::int64_t ms) {
        if (fail) throw std::runtime_error("callback boom");
        reports->push_back({id, type, success, ms});
      });
}

// Each call returns a fresh task that the monitor must await; the pause is that task's sleep.
infra::EvolutionCompleteCallback async_reporter(std::vector<Report>* reports, double pause, bool fail = false) {
  return infra::EvolutionCompleteCallback::Async(
      [reports, pause, fail](std::string id, std::string type, bool success, std::int64_t ms) {
        return record_async(reports, {id, type, success, ms}, pause, fail);
      });
}

// Each test gets a fresh temporary store, engine, model, collaborators, log capture and paused
// loop.
class MonitorTest : public ::testing::Test {
 protected:
  // With confirmation off, a null model client is accepted and every diagnosed skill goes straight
  // to the engine.
  infra::MetricMonitorOptions unconfirmed() {
    infra::MetricMonitorOptions options;
    options.enable_llm_confirmation = false;
    return options;
  }
  // Points the degradation collaborators at the fixture's instances; the constructor table shows
  // both must be present when degradation is enabled.
  infra::MetricMonitorOptions with_degradation(bool confirm = false) {
    infra::MetricMonitorOptions options;
    options.enable_llm_confirmation = confirm;
    options.enable_tool_degradation = true;
    options.tool_quality_monitor = &tools;
    options.dependency_tracker = &tracker;
    return options;
  }

  // Drives the task on the paused loop until it ends, returning its value or rethrowing its
  // exception.
  template <class T>
  T run(runtime::Task<T> task) {
    return loop.run_until_complete(std::move(task));
  }

  // The monitor's records as "LEVEL message".
  Lines lines() const {
    // Records from other loggers are dropped; level names are joined to messages so tests can
    // compare whole lines.
    Lines out;
    for (const auto& r : capture.records()) {
      if (r.logger == kLogger) out.push_back(std::string(support::level_name(r.level)) + " " + r.message);
    }
    return out;
  }
  // Matches the bare message without the level, takes the first match, and returns a sentinel when
  // none is found so a comparison fails with readable text.
  std::string exc_text_of(std::string_view message) const {
    for (const auto& r : capture.records()) {
      if (r.message == message) return r.exc_text;
    }
    return "<no such record>";
  }

  // Members are built in declaration order, so the temporary directory exists before the store
  // opens its file there, and is destroyed after it.
  support::TempDir tmp{"monitor_test"};
  CraftedStore store{tmp.path() / "skills.db"};
  Engine engine;
  chat::testing::FakeChatModel model;
  ToolQualityMonitor tools;
  SkillDependencyTracker tracker;
  support::LogCapture capture;
  // A paused clock lets sleeps jump virtual time, so "5 s" waits finish at once and start times
  // compare with exact equality.
  runtime::EventLoop loop{runtime::Clock::paused};
};

// ---- Construction, counting, statistics ----

TEST_F(MonitorTest, ConstructorChecksInOrder) {
  // The two collaborator errors, matched in full against the exception text.
  const std::string llm = "LLM client required when enable_llm_confirmation=True";
  const std::string tool = "tool_quality_monitor and dependency_tracker required when enable_tool_degradation=True";
  struct Row {
    const char* what;
    bool client, confirm, degradation, quality, deps;
    int interval, permits;
    std::string error;  // "" when construction succeeds
  };
  // The rows show the order of checks: a missing client is reported before missing degradation
  // collaborators, and both come before the range checks on scan_interval and
  // max_concurrent_evolutions.
  const std::vector<Row> rows = {
      {"defaults need a client", false, true, false, false, false, 10, 5, llm},
      {"no confirmation needs no client", false, false, false, false, false, 10, 5, ""},
      {"degradation with monitor only", true, true, true, true, false, 10, 5, tool},
      {"degradation with tracker only", true, true, true, false, true, 10, 5, tool},
      {"degradation with neither", true, true, true, false, false, 10, 5, tool},
      {"degradation with both", true, true, true, true, true, 10, 5, ""},
      {"client error comes first", false, true, true, false, false, 10, 5, llm},
      {"interval 0 refused", true, true, false, false, false, 0, 5, "scan_interval must be >= 1"},
      {"permits 0 refused", true, true, false, false, false, 10, 0, "max_concurrent_evolutions must be >= 1"},
      {"negative permits refused", true, true, false, false, false, 10, -1,
       "max_concurrent_evolutions must be >= 1"},
      {"collaborator checks before range checks", false, true, false, false, false, 0, 0, llm},
  };
  // Each row builds a fresh monitor inside the try; when construction succeeds, error stays empty
  // and must equal the row's "".
  for (const auto& row : rows) {
    infra::MetricMonitorOptions options;
    options.enable_llm_confirmation = row.confirm;
    options.enable_tool_degradation = row.degradation;
    options.tool_quality_monitor = row.quality ? &tools : nullptr;
    options.dependency_tracker = row.deps ? &tracker : nullptr;
    options.scan_interval = row.interval;
    options.max_concurrent_evolutions = row.permits;
    std::string error;
    try {
      infra::MetricMonitor monitor(store, engine, row.client ? &model : nullptr, options);
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    EXPECT_EQ(error, row.error) << row.what;
  }
}

TEST_F(MonitorTest, ShouldScanAtWholeMultiplesOfTheInterval) {
  infra::MetricMonitor monitor(store, engine, &model);
  // With the default interval of 10, a scan is due at counts 0, 10 and 20 and not at 9 or 11; a
  // count of 0 counts as due.
  std::vector<std::pair<int, bool>> expected = {{0, true}, {9, false}, {10, true}, {11, false}, {20, true}};
  int count = 0;
  for (auto [target, due] : expected) {
    while (count < target) {
      monitor.increment_execution_count();
      ++count;
    }
    EXPECT_EQ(monitor.should_scan(), due) << "count " << target;
    // A second query must give the same answer, so should_scan only reads the count and never
    // resets it.
    EXPECT_EQ(monitor.should_scan(), due) << "asking changes nothing, count " << target;
  }
  infra::MetricMonitorOptions every;
  every.scan_interval = 1;
  infra::MetricMonitor eager(store, engine, &model, every);
  // The increment runs after each check; with an interval of 1 every count, including 0, is due.
  for (int i = 0; i < 3; ++i, eager.increment_execution_count()) EXPECT_TRUE(eager.should_scan());
}

TEST_F(MonitorTest, StatsOfANewMonitorInKeyOrder) {
  infra::MetricMonitor monitor(store, engine, &model);
  // Keys come out in insertion order, and the rate prints as 0.0 with no answers yet instead of
  // dividing by zero.
  EXPECT_EQ(monitor.get_stats().dump(),
            "{\"total_scans\":0,\"total_evolutions\":0,\"llm_confirmations\":0,\"llm_rejections\":0,"
            "\"llm_confirmation_rate\":0.0,\"is_running\":false}");
}

TEST_F(MonitorTest, ConfirmationAnswersMoveTheCountersAndTheRate) {
  infra::MetricMonitor monitor(store, engine, &model);
  // Replies are used in order; the failure is queued fifth so the fifth confirmation call meets
  // it.
  model.reply("yes").reply("Yes.").reply("no").reply("yes");
  model.fail(std::make_exception_ptr(std::runtime_error("model offline")));  // counts as neither
  for (int i = 0; i < 5; ++i) run(monitor._llm_confirm_evolution(broken("s1", "Alpha"), core::EvolutionType::FIX, "d"));
  support::Value stats = monitor.get_stats();
  EXPECT_EQ(stats["llm_confirmations"], 3);
  EXPECT_EQ(stats["llm_rejections"], 1);
  // Three yes and one no give 3 / (3 + 1) = 0.75; the failed call moves neither counter and stays
  // out of the rate.
  EXPECT_DOUBLE_EQ(stats["llm_confirmation_rate"].get<double>(), 0.75);
}

// ---- Diagnosis ----

TEST_F(MonitorTest, DiagnosisRulesInOrderWithTheirReasons) {
  infra::MetricMonitor monitor(store, engine, &model);
  // Shared endings of the rule 1 and rule 3 reasons; each row puts its formatted percentage in
  // front.
  const std::string rule1_tail =
      "): skill is frequently selected but not applied, suggesting instructions are unclear or outdated.";
  const std::string rule3_tail =
      "): skill works sometimes but could be enhanced with better error handling or alternative approaches.";
  struct Row {
    const char* what;
    double fallback, applied, completion, effective;
    std::optional<core::EvolutionType> type;
    std::string reason;
  };
  // Rule 1 needs fallback above 0.5 (0.51 gives FIX, "51%"). Rule 2 needs applied above 0.3 and
  // completion below 0.5 (0.31 and 0.49 give FIX, completion printed first). Rule 3 needs applied
  // above 0.2 and moderate effectiveness (0.21 and 0.59 give DERIVED). Exact threshold values
  // never trigger.
  const std::vector<Row> rows = {
      {"fallback exactly at threshold is healthy", 0.5, 0.0, 0.0, 1.0, std::nullopt, ""},
      {"fallback above threshold", 0.51, 0.9, 0.1, 0.1, core::EvolutionType::FIX,
       "High fallback rate (51%" + rule1_tail},
      {"applied exactly 0.3", 0.5, 0.3, 0.0, 1.0, std::nullopt, ""},
      {"completion exactly 0.5", 0.5, 0.31, 0.5, 1.0, std::nullopt, ""},
      {"low completion, completion printed first", 0.5, 0.31, 0.49, 1.0, core::EvolutionType::FIX,
       "Low completion rate (49%) despite high applied rate (31%): skill instructions may be incorrect or "
       "incomplete."},
      {"moderate effectiveness", 0.0, 0.21, 1.0, 0.59, core::EvolutionType::DERIVED,
       "Moderate effectiveness (59%" + rule3_tail},
      {"applied exactly 0.2", 0.0, 0.2, 1.0, 0.59, std::nullopt, ""},
      {"all rates zero", 0.0, 0.0, 0.0, 0.0, std::nullopt, ""},
      {"rules 1 and 3 both hold: rule 1 wins", 0.6, 0.4, 0.9, 0.1, core::EvolutionType::FIX,
       "High fallback rate (60%" + rule1_tail},
  };
  for (const auto& row : rows) {
    auto [type, reason] =
        monitor._diagnose_skill_health(skill("s", "S", row.fallback, row.applied, row.completion, row.effective));
    // Optionals are compared by presence first and by value() only when both hold one, since the
    // type itself is compared through its value.
    EXPECT_EQ(type.has_value(), row.type.has_value()) << row.what;
    if (type && row.type) {
      EXPECT_EQ(type->value(), row.type->value()) << row.what;
    }
    EXPECT_EQ(reason, row.reason) << row.what;
  }
}

TEST_F(MonitorTest, PercentFormRoundsHalfToEven) {
  infra::MetricMonitor monitor(store, engine, &model);
  // Expected values are the host's "{:.0%}" of each fraction.
  const std::vector<std::pair<double, std::string>> rows = {
      {0.456, "46%"}, {0.005, "0%"},  {0.015, "2%"},  {0.025, "2%"},  {0.125, "12%"},
      {0.135, "14%"}, {0.285, "28%"}, {0.555, "56%"}, {0.565, "56%"}, {0.0, "0%"},
  };
  // Each row makes rule 3 fire through applied 0.5 and completion 1.0, so only the effectiveness
  // percentage changes; the prefix up to the first ')' is compared.
  for (const auto& [effective, text] : rows) {
    auto [type, reason] = monitor._diagnose_skill_health(skill("s", "S", 0.0, 0.5, 1.0, effective));
    EXPECT_EQ(reason.substr(0, reason.find(')') + 1), "Moderate effectiveness (" + text + ")") << effective;
  }
  // A fallback of 1.0 prints as 100%, the top of the range.
  auto [type, reason] = monitor._diagnose_skill_health(skill("s", "S", 1.0, 0.0, 0.0, 0.0));
  EXPECT_EQ(reason.substr(0, reason.find(')') + 1), "High fallback rate (100%)");
}

// ---- Confirmation ----

const std::string kPromptHead =
    "You are a skill quality expert. Review the following skill and decide if evolution is needed.\n"
    "\n"
    "**Skill**: Alpha\n"
    "**Description**: Parses CSV files\n"
    "\n"
    "**Metrics**:\n"
    "- Total selections: 12\n"
    "- Fallback rate: 80%\n"
    "- Applied rate: 20%\n"
    "- Completion rate: 50%\n"
    "- Effective rate: 46%\n"
    "\n"
    "**Proposed evolution**: fix\n"
    "**Reason**: Broken steps";
// Any history block goes between head and tail; "fix" here, like "fix" in the head, is the
// evolution type's value text.
const std::string kPromptTail =
    "\n"
    "\n"
    "Based on the metrics and recent history, does this skill truly need fix evolution? Answer ONLY \"yes\" or "
    "\"no\".\n";

// The 0.456 effectiveness must show as 46% in the head, and 12 is the selection count printed
// there.
core::SkillRecord prompt_skill() { return skill("s1", "Alpha", 0.8, 0.2, 0.5, 0.456, 12); }

TEST_F(MonitorTest, PromptWithoutHistoryIsExact) {
  infra::MetricMonitor monitor(store, engine, &model);
  model.reply("yes");
  EXPECT_TRUE(run(monitor._llm_confirm_evolution(prompt_skill(), core::EvolutionType::FIX, "Broken steps")));
  ASSERT_EQ(model.prompts.size(), 1u);
  // With no stored analyses for the skill the prompt is just head plus tail, with no history
  // heading.
  EXPECT_EQ(model.prompts[0].prompt, kPromptHead + kPromptTail);
  // Ten tokens are enough for a one-word answer.
  EXPECT_EQ(model.prompts[0].max_tokens, 10);
}

TEST_F(MonitorTest, PromptHistoryShowsNewestFirstAndCutsTextsAt100Characters) {
  infra::MetricMonitor monitor(store, engine, &model);
  const std::string long_error = repeat("\xC3\xA9", 150);  // 150 code points, 300 bytes
  const std::string cause = repeat("R", 100);
  // Day 1 succeeds with a 100-character cause and a task context, day 2 fails with the long error,
  // and day 3 belongs to another skill and must not appear.
  run(store.save_analysis(analysis("s1", 1, true, "", cause, "ctx")));
  run(store.save_analysis(analysis("s1", 2, false, long_error, "")));
  run(store.save_analysis(analysis("other", 3, false, "not this skill", "")));
  model.reply("no");
  EXPECT_FALSE(run(monitor._llm_confirm_evolution(prompt_skill(), core::EvolutionType::FIX, "Broken steps")));
  // Newest first: a failure shows its error and a success its root cause, texts are cut at 100
  // code points (200 bytes here, not 100), the 100-character cause stays whole, and the task
  // context is not shown.
  const std::string history = "\n\n**Recent Execution History**:\n1.  Failed\n Error: " + repeat("\xC3\xA9", 100) +
                              "\n2.  Success\n Root cause: " + cause + "\n";
  ASSERT_EQ(model.prompts.size(), 1u);
  EXPECT_EQ(model.prompts[0].prompt, kPromptHead + history + kPromptTail);
}

TEST_F(MonitorTest, PromptShowsOnlyTheFiveNewestOfTenAnalyses) {
  infra::MetricMonitor monitor(store, engine, &model);
  // Ten failing analyses, one per day, with errors e1 to e10.
  for (int day = 1; day <= 10; ++day) run(store.save_analysis(analysis("s1", day, false, "e" + std::to_string(day), "")));
  model.reply("yes");
  run(monitor._llm_confirm_evolution(prompt_skill(), core::EvolutionType::FIX, "Broken steps"));
  std::string history = "\n\n**Recent Execution History**:\n";
  // Only the five newest appear, numbered 1 to 5 with errors e10 down to e6.
  for (int i = 1; i <= 5; ++i) history += std::to_string(i) + ".  Failed\n Error: e" + std::to_string(11 - i) + "\n";
  EXPECT_EQ(model.prompts.at(0).prompt, kPromptHead + history + kPromptTail);
}

TEST_F(MonitorTest, AnswersTable) {
  infra::MetricMonitor monitor(store, engine, &model);
  // Prefix of the warning logged when the confirmation itself fails; the exception text follows
  // it.
  const std::string warn = "WARNING [MetricMonitor] LLM confirmation failed, defaulting to skip: ";
  struct Row {
    const char* what;
    std::optional<support::Value> reply;  // none: generate raises
    bool result;
    Lines log;
    int confirmations, rejections;  // added by this answer
  };
  // An answer counts as yes when, after stripping whitespace (including U+3000) and lowering case,
  // it starts with "yes"; anything else is a rejection. A reply object without "content" counts as
  // a plain rejection, while null or non-text content fails inside confirmation, logs the warning
  // with the row's text, and moves neither counter.
  const std::vector<Row> rows = {
      {"yes", support::Value("yes"), true, {}, 1, 0},
      {"capital with full stop", support::Value("Yes."), true, {}, 1, 0},
      {"blanks and upper case", support::Value("  YES, it does "), true, {}, 1, 0},
      {"begins with yes", support::Value("yesterday"), true, {}, 1, 0},
      {"ideographic space stripped", support::Value("\u3000yes"), true, {}, 1, 0},
      {"no", support::Value("no"), false, {}, 0, 1},
      {"y", support::Value("y"), false, {}, 0, 1},
      {"empty", support::Value(""), false, {}, 0, 1},
      {"yes later in the sentence", support::Value("I think yes"), false, {}, 0, 1},
      {"content missing", support::Value{{"text", "yes"}}, false, {}, 0, 1},
      {"content null", support::Value{{"content", nullptr}}, false,
       {warn + "'NoneType' object has no attribute 'strip'"}, 0, 0},
      {"content not text", support::Value{{"content", 5}}, false,
       {warn + "'int' object has no attribute 'strip'"}, 0, 0},
      {"generate raises", std::nullopt, false, {warn + "model offline"}, 0, 0},
  };
  for (const auto& row : rows) {
    if (row.reply) {
      model.reply(*row.reply);
    } else {
      model.fail(std::make_exception_ptr(std::runtime_error("model offline")));
    }
    // Counters build up across rows on one monitor, so each row checks only the difference it
    // made.
    const support::Value before = monitor.get_stats();
    // Cleared per row so a row's log holds only the lines its own answer produced.
    capture.clear();
    EXPECT_EQ(run(monitor._llm_confirm_evolution(broken("s1", "Alpha"), core::EvolutionType::FIX, "d")), row.result)
        << row.what;
    EXPECT_EQ(lines(), row.log) << row.what;
    const support::Value after = monitor.get_stats();
    EXPECT_EQ(after["llm_confirmations"].get<int>() - before["llm_confirmations"].get<int>(), row.confirmations)
        << row.what;
    EXPECT_EQ(after["llm_rejections"].get<int>() - before["llm_rejections"].get<int>(), row.rejections) << row.what;
  }
}

TEST_F(MonitorTest, WithoutClientConfirmsWithoutReadingOrLogging) {
  infra::MetricMonitor monitor(store, engine, nullptr, unconfirmed());
  // A closed store makes analysis reads raise, so a passing result proves no analysis was read
  // when confirmation is off.
  store.close();  // reading the analyses would now raise
  EXPECT_TRUE(run(monitor._llm_confirm_evolution(broken("s1", "Alpha"), core::EvolutionType::FIX, "d")));
  EXPECT_EQ(lines(), Lines{});
  // Approving without a client is not counted as a model confirmation.
  EXPECT_EQ(monitor.get_stats()["llm_confirmations"], 0);
}

TEST_F(MonitorTest, FailedAnalysesReadLeavesConfirmationAndScan) {
  infra::MetricMonitor monitor(store, engine, &model);
  store.active = {broken("s1", "Alpha")};
  // Only analysis reads see the closed store; the overridden get_active_skills still returns the
  // broken skill, so the scan reaches confirmation.
  store.close();
  EXPECT_THROW(run(monitor._llm_confirm_evolution(broken("s1", "Alpha"), core::EvolutionType::FIX, "d")),
               std::runtime_error);
  try {
    run(monitor.scan_and_evolve());
    ADD_FAILURE() << "scan did not raise";
  } catch (const std::runtime_error& e) {
    // Unlike a model failure, the store error escapes both confirmation and the scan, before any
    // prompt is sent or the engine is asked.
    EXPECT_STREQ(e.what(), "SkillStore is closed");
  }
  EXPECT_TRUE(model.prompts.empty());
  EXPECT_TRUE(engine.calls().empty());
  // The scan is counted before its skills are diagnosed, so even this failed scan counts.
  EXPECT_EQ(monitor.get_stats()["total_scans"], 1);
}

// ---- Scan ----

TEST_F(MonitorTest, OnlySkillsWithEnoughSelectionsAreDiagnosedAndConfirmed) {
  infra::MetricMonitor monitor(store, engine, &model);
  // Four selections are too few and the skill is skipped before diagnosis; five are enough.
  store.active = {skill("s4", "Four", 0.8, 0.2, 0.5, 0.5, 4), skill("s5", "Five", 0.8, 0.2, 0.5, 0.5, 5)};
  model.reply("yes");
  run(monitor.scan_and_evolve());
  ASSERT_EQ(model.prompts.size(), 1u);
  EXPECT_NE(model.prompts[0].prompt.find("**Skill**: Five\n"), std::string::npos);
  ASSERT_EQ(engine.calls().size(), 1u);
  EXPECT_EQ(engine.calls()[0].skill_id, "s5");
}

TEST_F(MonitorTest, ScanWithoutCandidatesEndsEarly) {
  std::vector<support::Value> seen;
  auto options = with_degradation(true);
  options.on_scan_complete = infra::ScanCompleteCallback::Plain([&seen](support::Value s) { seen.push_back(s); });
  infra::MetricMonitor monitor(store, engine, &model, options);
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  // The healthy skill gets no diagnosis and the broken one is refused by the model's "no", so no
  // candidate is left.
  store.active = {skill("ok", "Healthy", 0.0, 0.9, 0.9, 0.9), broken("s1", "Alpha")};
  model.reply("no");
  // With no candidates the scan returns early: the degradation check is never asked for its
  // threshold and the scan callback never runs, though the scan is still counted.
  EXPECT_TRUE(run(monitor.scan_and_evolve()).empty());
  EXPECT_EQ(lines(), (Lines{"DEBUG [MetricMonitor] LLM rejected evolution for skill 'Alpha' (fix)",
                            "INFO [MetricMonitor] No skills need evolution"}));
  EXPECT_TRUE(tools.thresholds_asked().empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(monitor.get_stats()["total_scans"], 1);
  EXPECT_EQ(monitor.get_stats()["total_evolutions"], 0);
}

TEST_F(MonitorTest, ProposalNoneAndErrorAreReportedAndCounted) {
  std::vector<Report> reports;
  std::vector<support::Value> seen;
  auto options = unconfirmed();
  options.on_evolution_complete = plain_reporter(&reports);
  options.on_scan_complete = infra::ScanCompleteCallback::Plain([&seen](support::Value s) { seen.push_back(s); });
  infra::MetricMonitor monitor(store, engine, nullptr, options);
  // Three candidates: a gets a proposal, b (DERIVED) gets none, and c's engine call raises.
  store.active = {broken("a", "Alpha"), mediocre("b", "Beta"), broken("c", "Gamma")};
  engine.script("a", Engine::propose(proposal("a")));
  engine.script("b", Engine::none());
  engine.script("c", Engine::raise("engine down"));

  // Only real proposals are returned; the empty result of b logs nothing, while the error of c is
  // logged with the skill's name.
  EXPECT_EQ(ids(run(monitor.scan_and_evolve())), (Lines{"a"}));
  EXPECT_EQ(lines(), (Lines{"INFO [MetricMonitor] Triggering evolution for 3 skills",
                            "ERROR [MetricMonitor] Evolution failed for 'Gamma': engine down",
                            "INFO [MetricMonitor] Successfully generated 1 proposals"}));
  // Evolutions run concurrently, so reports are compared by skill id and not by arrival order; b
  // and c are both reported as unsuccessful.
  std::map<std::string, std::pair<std::string, bool>> outcome;
  for (const auto& r : reports) outcome[r.skill_id] = {r.evo_type, r.success};
  EXPECT_EQ(outcome, (std::map<std::string, std::pair<std::string, bool>>{
                         {"a", {"fix", true}}, {"b", {"derived", false}}, {"c", {"fix", false}}}));
  std::map<std::string, std::string> operations;
  for (const auto& call : engine.calls()) operations[call.skill_id] = call.operation;
  // FIX maps to fix_skill and DERIVED to derive_skill_simple.
  EXPECT_EQ(operations, (std::map<std::string, std::string>{
                            {"a", "fix_skill"}, {"b", "derive_skill_simple"}, {"c", "fix_skill"}}));
  // The scan callback gets the statistics after this scan's counters were updated.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["total_evolutions"], 1);
  EXPECT_EQ(seen[0]["total_scans"], 1);
}

TEST_F(MonitorTest, ZeroProposalsStillRunTheDegradationCheckAndCallback) {
  int scans_reported = 0;
  auto options = with_degradation();
  options.on_scan_complete = infra::ScanCompleteCallback::Plain([&](support::Value) { ++scans_reported; });
  infra::MetricMonitor monitor(store, engine, nullptr, options);
  store.active = {broken("a", "Alpha")};
  // No script is set for "a", and the engine yields no proposal for it; unlike the no-candidate
  // case, the scan still goes on to the degradation check and the callback.
  EXPECT_TRUE(run(monitor.scan_and_evolve()).empty());
  EXPECT_EQ(lines(), (Lines{"INFO [MetricMonitor] Triggering evolution for 1 skills",
                            "INFO [MetricMonitor] Successfully generated 0 proposals"}));
  // The degradation check asks the quality monitor for tools below 0.7.
  EXPECT_EQ(tools.thresholds_asked(), std::vector<double>{0.7});
  EXPECT_EQ(scans_reported, 1);
}

TEST_F(MonitorTest, ResultKeepsCandidateOrderThenDegradationProposals) {
  std::vector<support::Value> seen;
  auto options = with_degradation();
  options.on_scan_complete = infra::ScanCompleteCallback::Plain([&seen](support::Value s) { seen.push_back(s); });
  infra::MetricMonitor monitor(store, engine, nullptr, options);
  store.active = {broken("slow", "Slow"), broken("fast", "Fast")};
  store.records["dep"] = broken("dep", "Dependent");
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  tracker.add_dependency("web", "dep");
  // Slow finishes after 3 s and fast after 1 s, yet the result keeps candidate order and not
  // finish order, with degradation proposals placed after both.
  engine.script("slow", Engine::propose(proposal("slow"), 3));
  engine.script("fast", Engine::propose(proposal("fast"), 1));
  engine.script("dep", Engine::propose(proposal("dep")));

  EXPECT_EQ(ids(run(monitor.scan_and_evolve())), (Lines{"slow", "fast", "dep"}));
  // The degradation summary is the scan's last log line.
  EXPECT_EQ(lines().at(lines().size() - 1), "INFO [MetricMonitor] Tool degradation triggered 1 evolutions");
  // Degradation proposals count toward total_evolutions, giving 2 + 1 = 3, and the callback sees
  // that total.
  EXPECT_EQ(monitor.get_stats()["total_evolutions"], 3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["total_evolutions"], 3);
}

TEST_F(MonitorTest, DegradationFailureIsLoggedWithTheErrorAndProposalsStay) {
  auto options = with_degradation();
  infra::MetricMonitor monitor(store, engine, nullptr, options);
  store.active = {broken("a", "Alpha")};
  engine.script("a", Engine::propose(proposal("a")));
  // Makes the next degraded-tools query throw with this message.
  tools.fail_next("quality monitor down");
  EXPECT_EQ(ids(run(monitor.scan_and_evolve())), (Lines{"a"}));
  const std::string message = "[MetricMonitor] Tool degradation check failed: quality monitor down";
  EXPECT_EQ(lines().back(), "ERROR " + message);
  // The error is logged with its exception text, and the scan's own proposal is still returned and
  // counted.
  EXPECT_EQ(exc_text_of(message), "RuntimeError: quality monitor down");
  EXPECT_EQ(monitor.get_stats()["total_evolutions"], 1);
}

TEST_F(MonitorTest, UnsupportedTypeLogsAndReportsFailure) {
  std::vector<Report> reports;
  auto options = unconfirmed();
  options.on_evolution_complete = plain_reporter(&reports);
  infra::MetricMonitor monitor(store, engine, nullptr, options);
  // OPTIMIZE_DESCRIPTION has no engine operation, so no proposal comes back.
  auto result = run(monitor._evolve_skill_with_callback(broken("a", "Alpha"),
                                                         core::EvolutionType::OPTIMIZE_DESCRIPTION, "d"));
  EXPECT_FALSE(result.has_value());
  // The log names the type in its qualified form, while the report below carries the plain value.
  EXPECT_EQ(lines(), Lines{"ERROR [MetricMonitor] Unsupported evolution type: EvolutionType.OPTIMIZE_DESCRIPTION"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].evo_type, "optimize_description");
  EXPECT_FALSE(reports[0].success);
  EXPECT_TRUE(engine.calls().empty());
}

TEST_F(MonitorTest, RepairUsesOnlyTheNewestTaskContext) {
  infra::MetricMonitor monitor(store, engine, nullptr, unconfirmed());
  // For a, the newest analysis (day 2) has an empty context, so the older context on day 1 must
  // not be used.
  run(store.save_analysis(analysis("a", 1, false, "", "", "older context")));
  run(store.save_analysis(analysis("a", 2, false, "", "", "")));
  run(store.save_analysis(analysis("b", 1, false, "", "", "b context")));
  run(monitor._evolve_skill(broken("a", "Alpha"), core::EvolutionType::FIX, "fix it"));
  run(monitor._evolve_skill(broken("b", "Beta"), core::EvolutionType::FIX, "fix it"));
  run(monitor._evolve_skill(broken("c", "Gamma"), core::EvolutionType::FIX, "fix it"));
  ASSERT_EQ(engine.calls().size(), 3u);
  // The reason text is passed to the engine unchanged.
  EXPECT_EQ(engine.calls()[0].task_context, "");
  EXPECT_EQ(engine.calls()[0].text, "fix it");
  EXPECT_EQ(engine.calls()[1].task_context, "b context");
  // A skill with no analyses gets an empty task context.
  EXPECT_EQ(engine.calls()[2].task_context, "");
}

TEST_F(MonitorTest, DerivationReadsNoJournalAndRepairReadFailureIsCaught) {
  infra::MetricMonitor monitor(store, engine, nullptr, unconfirmed());
  engine.script("a", Engine::propose(proposal("a")));
  // With the store closed, only paths that read analyses can fail.
  store.close();
  // Derivation reads no analyses, so it still reaches the engine with the reason as its text.
  auto derived = run(monitor._evolve_skill(mediocre("a", "Alpha"), core::EvolutionType::DERIVED, "enhance"));
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(engine.calls().at(0).operation, "derive_skill_simple");
  EXPECT_EQ(engine.calls().at(0).text, "enhance");
  // Repair reads the newest analysis first; the raised store error is caught inside _evolve_skill,
  // logged, and turned into no proposal without calling the engine.
  EXPECT_FALSE(run(monitor._evolve_skill(broken("a", "Alpha"), core::EvolutionType::FIX, "fix")).has_value());
  EXPECT_EQ(lines(), Lines{"ERROR [MetricMonitor] Evolution failed for 'Alpha': SkillStore is closed"});
  EXPECT_EQ(engine.calls().size(), 1u);
}

// Sets the loop's wall time, then returns the monotonic start that engine call times are compared
// against.
runtime::Task<double> timed_scan(infra::MetricMonitor* monitor) {
  runtime::set_wall_time(1000.0);
  double start = runtime::monotonic();
  co_await monitor->scan_and_evolve();
  co_return start;
}

TEST_F(MonitorTest, OnePermitHoldsEvolutionAndCallbackAndTheWaitIsNotTimed) {
  std::vector<Report> reports;
  auto options = unconfirmed();
  options.max_concurrent_evolutions = 1;
  options.on_evolution_complete = async_reporter(&reports, 1.0);
  infra::MetricMonitor monitor(store, engine, nullptr, options);
  store.active = {broken("a", "Alpha"), broken("b", "Beta")};
  // Each evolution takes 2 s and each callback another 1 s, all under the single permit.
  engine.script("a", Engine::propose(proposal("a"), 2));
  engine.script("b", Engine::propose(proposal("b"), 2));
  const double start = run(timed_scan(&monitor));
  ASSERT_EQ(engine.calls().size(), 2u);
  EXPECT_DOUBLE_EQ(engine.calls()[0].started_at - start, 0.0);
  EXPECT_DOUBLE_EQ(engine.calls()[1].started_at - start, 3.0);  // after a's 2 s and its 1 s callback
  EXPECT_EQ(engine.max_running(), 1);
  ASSERT_EQ(reports.size(), 2u);
  // Both durations are 2000 ms: the 3 s b waited for the permit is not counted, nor is either
  // callback's second.
  EXPECT_EQ(reports[0].duration_ms, 2000);
  EXPECT_EQ(reports[1].duration_ms, 2000);
}

TEST_F(MonitorTest, CallbacksPlainOrAsyncAreCalledAndTheirErrorsLogged) {
  struct Row {
    const char* what;
    bool async, fail;
  };
  for (const Row& row : {Row{"plain", false, false}, Row{"async", true, false}, Row{"plain raising", false, true},
                         Row{"async raising", true, true}}) {
    std::vector<Report> reports;
    std::vector<support::Value> seen;
    auto options = unconfirmed();
    if (row.async) {
      options.on_evolution_complete = async_reporter(&reports, 1.0, row.fail);
      options.on_scan_complete = infra::ScanCompleteCallback::Async(
          [&seen, fail = row.fail](support::Value s) { return stats_async(&seen, std::move(s), fail); });
    } else {
      options.on_evolution_complete = plain_reporter(&reports, row.fail);
      options.on_scan_complete = infra::ScanCompleteCallback::Plain([&seen, fail = row.fail](support::Value s) {
        if (fail) throw std::runtime_error("callback boom");
        seen.push_back(s);
      });
    }
    infra::MetricMonitor monitor(store, engine, nullptr, options);
    store.active = {broken("a", "Alpha")};
    engine.script("a", Engine::propose(proposal("a")));
    capture.clear();
    EXPECT_EQ(ids(run(monitor.scan_and_evolve())), (Lines{"a"})) << row.what;
    EXPECT_EQ(monitor.get_stats()["total_evolutions"], 1) << row.what;
    Lines expected = {"INFO [MetricMonitor] Triggering evolution for 1 skills"};
    // A failing evolution callback is logged, but its proposal is still returned and counted.
    if (row.fail) expected.push_back("ERROR [MetricMonitor] Evolution complete callback failed: callback boom");
    expected.push_back("INFO [MetricMonitor] Successfully generated 1 proposals");
    // A failing scan callback is logged after the summary line, and the scan still returns its
    // proposals.
    if (row.fail) expected.push_back("ERROR [MetricMonitor] Scan complete callback failed: callback boom");
    EXPECT_EQ(lines(), expected) << row.what;
    // Failing callbacks throw before recording, so nothing is kept.
    EXPECT_EQ(reports.size(), row.fail ? 0u : 1u) << row.what;
    EXPECT_EQ(seen.size(), row.fail ? 0u : 1u) << row.what;
  }
}

runtime::Task<double> scan_and_check_together(infra::MetricMonitor* monitor) {
  const double start = runtime::monotonic();
  // The scan starts at 0 s and the standalone degradation check 1 s later; both take permits from
  // the same monitor.
  auto scan = runtime::spawn(monitor->scan_and_evolve());
  co_await runtime::sleep(1);
  auto check = runtime::spawn(monitor->check_tool_degradation());
  co_await scan;
  co_await check;
  co_return start;
}

TEST_F(MonitorTest, ScansAndTheDegradationCheckShareThePermitsInArrivalOrder) {
  auto options = with_degradation();
  options.max_concurrent_evolutions = 1;
  infra::MetricMonitor monitor(store, engine, nullptr, options);
  store.active = {broken("a", "Alpha"), broken("b", "Beta")};
  store.records["dep"] = broken("dep", "Dependent");
  tracker.add_dependency("web", "dep");
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  // Every evolution, including the dependent one from the check, holds the single permit for 2 s.
  for (const char* id : {"a", "b", "dep"}) engine.script(id, Engine::propose(proposal(id), 2));
  const double start = run(scan_and_check_together(&monitor));
  std::vector<std::pair<std::string, double>> starts;
  for (const auto& call : engine.calls()) starts.emplace_back(call.skill_id, call.started_at - start);
  // dep asked for its permit at 1 s, after b had queued at 0 s.
  EXPECT_EQ(starts, (std::vector<std::pair<std::string, double>>{{"a", 0.0}, {"b", 2.0}, {"dep", 4.0}}));
  EXPECT_EQ(engine.max_running(), 1);
}

runtime::Task<bool> cancel_scan_midway(infra::MetricMonitor* monitor) {
  // The scan is cancelled at 1 s while its evolutions still block in the engine.
  auto handle = runtime::spawn(monitor->scan_and_evolve());
  co_await runtime::sleep(1);
  handle.cancel();
  std::vector<runtime::TaskHandle<std::vector<core::EvolutionProposal>>> handles;
  handles.push_back(handle);
  // gather_settled waits until the task is over and reports cancellation instead of rethrowing it.
  auto outcomes = co_await runtime::gather_settled(std::move(handles));
  co_return outcomes.at(0).cancelled;
}

TEST_F(MonitorTest, CancellingAScanCancelsItsEvolutionsAndReturnsEveryPermit) {
  std::vector<Report> reports;
  auto options = unconfirmed();
  // Two permits for three blocked evolutions, so the third waits.
  options.max_concurrent_evolutions = 2;
  options.on_evolution_complete = plain_reporter(&reports);
  infra::MetricMonitor monitor(store, engine, nullptr, options);
  store.active = {broken("a", "Alpha"), broken("b", "Beta"), broken("c", "Gamma")};
  for (const char* id : {"a", "b", "c"}) engine.script(id, Engine::block(proposal(id)));

  EXPECT_TRUE(run(cancel_scan_midway(&monitor)));
  EXPECT_EQ(engine.calls().size(), 2u);  // the third waited for a permit
  // Both running engine calls were cancelled and none is left running.
  EXPECT_EQ(engine.cancelled(), 2);
  EXPECT_EQ(engine.running(), 0);
  // Cancelled evolutions send no completion report.
  EXPECT_TRUE(reports.empty());

  // Both permits came back: a new scan runs all three evolutions.
  for (const char* id : {"a", "b", "c"}) engine.release(id);
  // Had a cancelled evolution kept its permit, fewer than three could run and this scan would not
  // finish with all three.
  EXPECT_EQ(ids(run(monitor.scan_and_evolve())), (Lines{"a", "b", "c"}));
  EXPECT_EQ(reports.size(), 3u);
}

// ---- Background scheduler ----

// A monitor whose scan test fails on chosen polls (1-based).
class FlakyMonitor : public infra::MetricMonitor {
 public:
  using infra::MetricMonitor::MetricMonitor;
  // polls counts every call starting at 1; a listed poll throws from outside the scan, and polls
  // is mutable because should_scan is const.
  bool should_scan() const override {
    if (failing_polls.contains(++polls)) throw std::runtime_error("count unreadable");
    return infra::MetricMonitor::should_scan();
  }
  std::set<int> failing_polls;
  mutable int polls = 0;
};

// Starts the scheduler, lets it run `seconds`, stops it; gives the start time.
runtime::Task<double> run_scheduler(infra::MetricMonitor* monitor, double seconds) {
  const double start = runtime::monotonic();
  co_await monitor->start();
  co_await runtime::sleep(seconds);
  co_await monitor->stop();
  co_return start;
}

// Turns absolute loop times into seconds since the given start.
std::vector<double> since(const std::vector<double>& times, double start) {
  std::vector<double> out;
  for (double t : times) out.push_back(t - start);
  return out;
}

const std::string kStarted = "INFO [MetricMonitor] Background scheduler started";
const std::string kStopped = "INFO [MetricMonitor] Background scheduler stopped";
// Cancellation is logged at DEBUG, unlike the start and stop lines.
const std::string kCancelled = "DEBUG [MetricMonitor] Background scheduler cancelled";
const std::string kAutomatic = "INFO [MetricMonitor] Triggering automatic scan";
const std::string kNoSkills = "INFO [MetricMonitor] No skills need evolution";

TEST_F(MonitorTest, StopWithoutStartDoesNothing) {
  infra::MetricMonitor monitor(store, engine, &model);
  // Stopping a monitor that never started logs nothing.
  run(monitor.stop());
  EXPECT_EQ(lines(), Lines{});
}

runtime::Task<void> start_twice(infra::MetricMonitor* monitor) {
  co_await monitor->start();
  co_await monitor->start();
  co_await runtime::sleep(1);
  co_await monitor->stop();
}

TEST_F(MonitorTest, SecondStartWarnsAndRunsNoSecondTask) {
  infra::MetricMonitor monitor(store, engine, &model);
  run(start_twice(&monitor));
  // The second start only warns; a single cancelled line shows that only one scheduler task
  // existed to stop.
  EXPECT_EQ(lines(), (Lines{kStarted, "WARNING [MetricMonitor] Already running", kCancelled, kStopped}));
}

TEST_F(MonitorTest, StopInTheFirstWaitScansNothing) {
  infra::MetricMonitor monitor(store, engine, &model);
  // One second is less than the first 5 s wait, so the scheduler never polls.
  run(run_scheduler(&monitor, 1));
  EXPECT_EQ(lines(), (Lines{kStarted, kCancelled, kStopped}));
  EXPECT_TRUE(store.reads.empty());
  // is_running drops back to false after stop.
  EXPECT_EQ(monitor.get_stats()["is_running"], false);
}

TEST_F(MonitorTest, IdleMonitorScansEveryFiveSeconds) {
  infra::MetricMonitor monitor(store, engine, &model);
  // Polls fall at 5, 10 and 15 s; the count stays 0, which counts as due, so each idle poll scans
  // and finds no skills.
  const double start = run(run_scheduler(&monitor, 16));
  EXPECT_EQ(since(store.reads, start), (std::vector<double>{5, 10, 15}));
  EXPECT_EQ(lines(), (Lines{kStarted, kAutomatic, kNoSkills, kAutomatic, kNoSkills, kAutomatic, kNoSkills,
                            kCancelled, kStopped}));
}

TEST_F(MonitorTest, FailedScanIsLoggedAndTheNextPollFollowsFiveSecondsLater) {
  infra::MetricMonitor monitor(store, engine, &model);
  store.active_error = "db gone";
  // Scans fail at 5 and 10 s; each failure is logged and the next poll still comes 5 s later.
  const double start = run(run_scheduler(&monitor, 11));
  EXPECT_EQ(since(store.reads, start), (std::vector<double>{5, 10}));
  const std::string failed = "ERROR [MetricMonitor] Scan failed: db gone";
  EXPECT_EQ(lines(), (Lines{kStarted, kAutomatic, failed, kAutomatic, failed, kCancelled, kStopped}));
  // The log record keeps the exception text.
  EXPECT_EQ(exc_text_of("[MetricMonitor] Scan failed: db gone"), "RuntimeError: db gone");
}

TEST_F(MonitorTest, ErrorOutsideTheScanBacksOffTenSeconds) {
  FlakyMonitor monitor(store, engine, &model);
  // The first poll throws outside any scan.
  monitor.failing_polls = {1};
  const double start = run(run_scheduler(&monitor, 21));
  EXPECT_EQ(since(store.reads, start), (std::vector<double>{20}));  // 5 + 10 back-off + 5
  const std::string error = "ERROR [MetricMonitor] Background scheduler error: count unreadable";
  // The scheduler error is logged with its exception text, and the loop then goes on polling
  // normally.
  EXPECT_EQ(lines(), (Lines{kStarted, error, kAutomatic, kNoSkills, kCancelled, kStopped}));
  EXPECT_EQ(exc_text_of("[MetricMonitor] Background scheduler error: count unreadable"),
            "RuntimeError: count unreadable");
}

TEST_F(MonitorTest, StopDuringTheBackOffLogsNoCancelledLine) {
  FlakyMonitor monitor(store, engine, &model);
  monitor.failing_polls = {1};
  // Stopping at 7 s falls inside the 10 s back-off, and the tests show no cancelled line is logged
  // then.
  run(run_scheduler(&monitor, 7));
  EXPECT_EQ(lines(), (Lines{kStarted, "ERROR [MetricMonitor] Background scheduler error: count unreadable",
                            kStopped}));
}

TEST_F(MonitorTest, StopDuringAScanCancelsItsEvolutions) {
  infra::MetricMonitor monitor(store, engine, nullptr, unconfirmed());
  store.active = {broken("a", "Alpha")};
  engine.script("a", Engine::block(proposal("a")));
  // The first poll scans at 5 s, the evolution blocks, and the stop at 6 s cancels it before any
  // summary line.
  run(run_scheduler(&monitor, 6));
  EXPECT_EQ(lines(), (Lines{kStarted, kAutomatic, "INFO [MetricMonitor] Triggering evolution for 1 skills",
                            kCancelled, kStopped}));
  EXPECT_EQ(engine.cancelled(), 1);
}

// Starts the scheduler and leaves it to stop itself from a callback.
runtime::Task<void> run_until_stopped_from_inside(infra::MetricMonitor* monitor) {
  co_await monitor->start();
  co_await runtime::sleep(30);
}

TEST_F(MonitorTest, StopFromACallbackOfTheSchedulersScanEndsItWithoutWaitingForItself) {
  const std::string evolving = "INFO [MetricMonitor] Triggering evolution for 1 skills";
  const std::string generated = "INFO [MetricMonitor] Successfully generated 1 proposals";
  struct Row {
    const char* what;
    bool from_evolution;  // else from on_scan_complete
    Lines expected;
  };
  // Stopping from the scan callback ends the scheduler after the summary with no cancelled line;
  // stopping from the evolution callback logs stopped first and the scan's cancellation after it.
  const std::vector<Row> rows = {
      {"on_scan_complete", false, {kStarted, kAutomatic, evolving, generated, kStopped}},
      {"on_evolution_complete", true, {kStarted, kAutomatic, evolving, kStopped, kCancelled}},
  };
  for (const Row& row : rows) {
    // Filled in after construction, since the callbacks need the monitor that holds them and
    // capture it by reference.
    infra::MetricMonitor* self = nullptr;
    auto options = unconfirmed();
    if (row.from_evolution) {
      options.on_evolution_complete = infra::EvolutionCompleteCallback::Async(
          [&self](std::string, std::string, bool, std::int64_t) { return self->stop(); });
    } else {
      options.on_scan_complete = infra::ScanCompleteCallback::Async([&self](support::Value) { return self->stop(); });
    }
    infra::MetricMonitor monitor(store, engine, nullptr, options);
    self = &monitor;
    store.active = {broken("a", "Alpha")};
    // Reads are cleared per row so the single-read check counts only this row's scans.
    store.reads.clear();
    engine.script("a", Engine::propose(proposal("a")));
    capture.clear();
    run(run_until_stopped_from_inside(&monitor));
    EXPECT_EQ(lines(), row.expected) << row.what;
    // One read means no further poll started after the stop.
    EXPECT_EQ(store.reads.size(), 1u) << row.what << ": no scan after the stop";
    EXPECT_EQ(monitor.get_stats()["is_running"], false) << row.what;
  }
}

runtime::Task<std::vector<support::Value>> restart(infra::MetricMonitor* monitor) {
  std::vector<support::Value> stats;
  co_await monitor->start();
  // Each 6 s run gets exactly one poll, at 5 s.
  co_await runtime::sleep(6);
  co_await monitor->stop();
  co_await monitor->start();
  stats.push_back(monitor->get_stats());
  co_await runtime::sleep(6);
  co_await monitor->stop();
  stats.push_back(monitor->get_stats());
  co_return stats;
}

TEST_F(MonitorTest, RestartKeepsTheCounters) {
  infra::MetricMonitor monitor(store, engine, &model);
  auto stats = run(restart(&monitor));
  EXPECT_EQ(stats[0]["is_running"], true);
  EXPECT_EQ(stats[0]["total_scans"], 1);
  EXPECT_EQ(stats[1]["is_running"], false);
  // Counters survive a stop and start: the second run adds a second scan to the first.
  EXPECT_EQ(stats[1]["total_scans"], 2);
}

// ---- Tool degradation ----

TEST_F(MonitorTest, DisabledCheckAsksNobody) {
  // The collaborators are set but degradation stays disabled.
  auto options = unconfirmed();
  options.tool_quality_monitor = &tools;
  options.dependency_tracker = &tracker;
  infra::MetricMonitor monitor(store, engine, nullptr, options);
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  // A disabled check returns nothing without asking the quality monitor or logging.
  EXPECT_TRUE(run(monitor.check_tool_degradation()).empty());
  EXPECT_TRUE(tools.thresholds_asked().empty());
  EXPECT_EQ(lines(), Lines{});
}

TEST_F(MonitorTest, DegradedToolIsHandledOncePerSkillAndAnEmptyReportKeepsTheRecord) {
  infra::MetricMonitor monitor(store, engine, nullptr, with_degradation());
  store.records = {{"s1", broken("s1", "One")}, {"s2", broken("s2", "Two")}};
  tracker.add_dependency("web", "s1");
  tracker.add_dependency("web", "s2");
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  engine.script("s1", Engine::propose(proposal("s1")));
  engine.script("s2", Engine::propose(proposal("s2")));

  // On the first check both dependent skills are evolved, in dependency order.
  EXPECT_EQ(ids(run(monitor.check_tool_degradation())), (Lines{"s1", "s2"}));
  EXPECT_EQ(lines(), (Lines{"INFO [ToolDegradation] Detected 1 degraded tools",
                            "INFO [ToolDegradation] Tool 'web' affects 2 skills",
                            "INFO [ToolDegradation] Completed 2/2 evolutions"}));
  // A later check still counts both dependents but skips each pair already handled for this tool.
  const Lines skipping = {"INFO [ToolDegradation] Detected 1 degraded tools",
                          "INFO [ToolDegradation] Tool 'web' affects 2 skills",
                          "DEBUG [ToolDegradation] Skipping 's1' (already addressed for 'web')",
                          "DEBUG [ToolDegradation] Skipping 's2' (already addressed for 'web')"};
  for (int check = 2; check <= 3; ++check) {
    capture.clear();
    EXPECT_TRUE(run(monitor.check_tool_degradation()).empty());
    EXPECT_EQ(lines(), skipping) << "check " << check;
  }
  // An empty report logs nothing and does not count as recovery, so the handled pairs are kept.
  tools.set_degraded_tools({});
  capture.clear();
  EXPECT_TRUE(run(monitor.check_tool_degradation()).empty());
  EXPECT_EQ(lines(), Lines{});
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  capture.clear();
  run(monitor.check_tool_degradation());
  EXPECT_EQ(lines(), skipping);
  EXPECT_EQ(engine.calls().size(), 2u);
  // Every check asks with the same 0.7 threshold, the one with an empty report included.
  EXPECT_EQ(tools.thresholds_asked(), (std::vector<double>{0.7, 0.7, 0.7, 0.7, 0.7}));
}

TEST_F(MonitorTest, RecoveredToolIsForgottenAndHandledAgainWhenItDegrades) {
  infra::MetricMonitor monitor(store, engine, nullptr, with_degradation());
  store.records = {{"s1", broken("s1", "One")}};
  tracker.add_dependency("web", "s1");
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  run(monitor.check_tool_degradation());
  // A report that no longer names web marks it recovered and clears its handled skills; disk has
  // no dependents.
  tools.set_degraded_tools({{"disk", 0.1, 100, "errors"}});
  capture.clear();
  run(monitor.check_tool_degradation());
  EXPECT_EQ(lines(), (Lines{"INFO [ToolDegradation] Detected 1 degraded tools",
                            "DEBUG [ToolDegradation] Tool 'web' recovered, clearing addressed set",
                            "DEBUG [ToolDegradation] No skills depend on 'disk'"}));
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  // Degraded again, web's skill is handled anew, giving a second engine call.
  run(monitor.check_tool_degradation());
  EXPECT_EQ(engine.calls().size(), 2u);
}

TEST_F(MonitorTest, InactiveOrMissingSkillsAreSkippedSilentlyAndNotRecorded) {
  infra::MetricMonitor monitor(store, engine, nullptr, with_degradation());
  core::SkillRecord idle = broken("idle", "Idle");
  idle.is_active = false;
  store.records = {{"idle", idle}};
  tracker.add_dependency("web", "idle");
  tracker.add_dependency("web", "gone");
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  EXPECT_TRUE(run(monitor.check_tool_degradation()).empty());
  // Both dependents are counted in the "affects" line, but the inactive and the missing skill are
  // dropped without a line.
  EXPECT_EQ(lines(), (Lines{"INFO [ToolDegradation] Detected 1 degraded tools",
                            "INFO [ToolDegradation] Tool 'web' affects 2 skills"}));
  // Neither skipped pair was recorded, so reactivating the skill gets it evolved on the next
  // check.
  store.records["idle"].is_active = true;
  run(monitor.check_tool_degradation());
  ASSERT_EQ(engine.calls().size(), 1u);
  EXPECT_EQ(engine.calls()[0].skill_id, "idle");
}

TEST_F(MonitorTest, ModelRefusalIsRecorded) {
  infra::MetricMonitor monitor(store, engine, &model, with_degradation(true));
  store.records = {{"s1", broken("s1", "One")}};
  tracker.add_dependency("web", "s1");
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  // The model refuses, so no engine call is made.
  model.reply("no");
  EXPECT_TRUE(run(monitor.check_tool_degradation()).empty());
  EXPECT_EQ(lines().back(), "DEBUG [ToolDegradation] LLM rejected evolution for 's1' (tool=web)");
  capture.clear();
  run(monitor.check_tool_degradation());
  // A refusal is recorded like a completed request, so the next check skips the skill without
  // asking the model again.
  EXPECT_EQ(lines().back(), "DEBUG [ToolDegradation] Skipping 's1' (already addressed for 'web')");
  EXPECT_TRUE(engine.calls().empty());
  EXPECT_EQ(model.prompts.size(), 1u);
}

TEST_F(MonitorTest, DirectionTextNamesTheToolsTrouble) {
  infra::MetricMonitor monitor(store, engine, nullptr, with_degradation());
  const std::string tail = "). Update skill to handle tool failures gracefully or suggest alternatives.";
  struct Row {
    DegradedTool tool;
    std::string direction;
  };
  // Success rate times 100 and latency are rounded half to even: 2.5 ms gives 2 and 3.5 ms gives
  // 4, while 0.125 gives 12%, because 12.5 is exact and rounds to even.
  const std::vector<Row> rows = {
      {{"web", 0.42, 830.6, "timeout"},
       "Tool `web` degraded (success_rate=42%, p95_latency=831ms, degradation_type=timeout" + tail},
      {{"disk", 0.125, 2.5, "errors"},
       "Tool `disk` degraded (success_rate=12%, p95_latency=2ms, degradation_type=errors" + tail},
      {{"grep", 0.135, 3.5, "latency"},
       "Tool `grep` degraded (success_rate=14%, p95_latency=4ms, degradation_type=latency" + tail},
      {{"fetch", 0.456, 87.6, "timeout"},
       "Tool `fetch` degraded (success_rate=46%, p95_latency=88ms, degradation_type=timeout" + tail},
  };
  for (const auto& row : rows) {
    // Each row uses its tool key as the skill id and as its only dependency, so every row is a new
    // pair; calls accumulate, hence back().
    store.records[row.tool.tool_key] = broken(row.tool.tool_key, "S");
    tracker.add_dependency(row.tool.tool_key, row.tool.tool_key);
    tools.set_degraded_tools({row.tool});
    run(monitor.check_tool_degradation());
    ASSERT_FALSE(engine.calls().empty());
    EXPECT_EQ(engine.calls().back().operation, "fix_skill");
    EXPECT_EQ(engine.calls().back().text, row.direction);
  }
}

// Both number forms are python3.11's round() printed: no "-0" for a value
// just below zero.
TEST_F(MonitorTest, DirectionNumbersAreThoseOfPython311Round) {
  infra::MetricMonitor monitor(store, engine, nullptr, with_degradation());
  const std::vector<std::pair<double, double>> rows = {
      {-0.3, -0.004},  {-0.5, -0.005},  {-0.51, -0.0051}, {-1.5, -0.001}, {0.5, 0.005},       {2.5, 0.125},
      {-0.0, -0.0},    {-1e-9, -1e-12}, {87.6, 0.456},    {1.5, 0.135},   {1234567.5, 0.995}, {-2.5, 1.0},
  };
  // Rows are sent as [latency, rate] pairs to the script, which writes the expected percentage and
  // latency strings back.
  support::Value values = support::Value::array();
  for (const auto& [latency, rate] : rows) values.push_back({latency, rate});
  const support::Value expected = support::testing::run_python(R"(import json, sys
with open(sys.argv[1]) as f:
    rows = json.load(f)
with open(sys.argv[2], "w") as f:
    json.dump([[str(round(rate * 100)) + "%", str(round(latency))] for latency, rate in rows], f)
)", values);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string key = "t" + std::to_string(i);
    store.records[key] = broken(key, "S");
    tracker.add_dependency(key, key);
    // Fields of DegradedTool in order: tool key, success rate, p95 latency, degradation type.
    tools.set_degraded_tools({{key, rows[i].second, rows[i].first, "latency"}});
    run(monitor.check_tool_degradation());
    ASSERT_FALSE(engine.calls().empty());
    EXPECT_EQ(engine.calls().back().text,
              "Tool `" + key + "` degraded (success_rate=" + expected[i][0].get<std::string>() +
                  ", p95_latency=" + expected[i][1].get<std::string>() +
                  "ms, degradation_type=latency). Update skill to handle tool failures gracefully or suggest "
                  "alternatives.");
  }
}

TEST_F(MonitorTest, CompletionLineCountsOnlyProposals) {
  infra::MetricMonitor monitor(store, engine, nullptr, with_degradation());
  for (const char* id : {"a", "b", "c"}) {
    store.records[id] = broken(id, id);
    tracker.add_dependency("web", id);
  }
  engine.script("a", Engine::propose(proposal("a")));
  engine.script("b", Engine::none());
  engine.script("c", Engine::raise("engine down"));
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  // Only a gets a proposal; b's empty result and c's error still count as attempts.
  EXPECT_EQ(ids(run(monitor.check_tool_degradation())), (Lines{"a"}));
  // The numerator counts proposals and the denominator counts attempted requests.
  EXPECT_EQ(lines().back(), "INFO [ToolDegradation] Completed 1/3 evolutions");
}

TEST_F(MonitorTest, SkillOfTwoDegradedToolsGetsOneRequestPerTool) {
  infra::MetricMonitor monitor(store, engine, nullptr, with_degradation());
  store.records = {{"s1", broken("s1", "One")}};
  tracker.add_dependency("web", "s1");
  tracker.add_dependency("disk", "s1");
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}, {"disk", 0.2, 10, "errors"}});
  run(monitor.check_tool_degradation());
  std::set<std::string> tools_named;  // the calls' order follows their analysis reads
  for (const auto& call : engine.calls()) tools_named.insert(call.text.substr(0, call.text.find(" degraded")));
  // One request per degraded tool, each naming its own tool, even for the same skill.
  EXPECT_EQ(engine.calls().size(), 2u);
  EXPECT_EQ(tools_named, (std::set<std::string>{"Tool `web`", "Tool `disk`"}));
}

TEST_F(MonitorTest, FailedCheckForgetsThePairsOfItsDroppedRequestsButKeepsRefusals) {
  infra::MetricMonitor monitor(store, engine, &model, with_degradation(true));
  store.records = {{"s1", broken("s1", "One")}, {"s2", broken("s2", "Two")}};
  tracker.add_dependency("web", "s1");
  tracker.add_dependency("web", "s2");
  // The dependency query for disk throws, which aborts the whole check.
  tracker.fail_for("disk", "tracker down");
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}, {"disk", 0.2, 10, "errors"}});
  // Answers are consumed in order: s1 is refused and s2 approved, but the disk failure ends the
  // check before s2 reaches the engine.
  model.reply("no").reply("yes");
  try {
    run(monitor.check_tool_degradation());
    ADD_FAILURE() << "check did not raise";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tracker down");
  }
  EXPECT_TRUE(engine.calls().empty());

  // With the failure cleared, s1 stays skipped as refused, while s2's dropped request was
  // forgotten, so the new "yes" lets it be evolved.
  tracker.clear_failure("disk");
  model.reply("yes");
  capture.clear();
  run(monitor.check_tool_degradation());
  // Entry 2 follows the "Detected" and "affects" lines.
  EXPECT_EQ(lines().at(2), "DEBUG [ToolDegradation] Skipping 's1' (already addressed for 'web')");
  ASSERT_EQ(engine.calls().size(), 1u);
  EXPECT_EQ(engine.calls()[0].skill_id, "s2");
}


runtime::Task<bool> cancel_check_midway(infra::MetricMonitor* monitor) {
  // The check is cancelled at 1 s while the second confirmation is still waiting.
  auto handle = runtime::spawn(monitor->check_tool_degradation());
  co_await runtime::sleep(1);
  handle.cancel();
  std::vector<runtime::TaskHandle<std::vector<core::EvolutionProposal>>> handles;
  handles.push_back(handle);
  auto outcomes = co_await runtime::gather_settled(std::move(handles));
  co_return outcomes.at(0).cancelled;
}

TEST_F(MonitorTest, CancelledCheckForgetsThePairsOfItsDroppedRequests) {
  infra::MetricMonitor monitor(store, engine, &model, with_degradation(true));
  store.records = {{"s1", broken("s1", "One")}, {"s2", broken("s2", "Two")}};
  tracker.add_dependency("web", "s1");
  tracker.add_dependency("web", "s2");
  tools.set_degraded_tools({{"web", 0.1, 100, "timeout"}});
  // The second reply waits on an event that is never set, which holds the check open until it is
  // cancelled.
  model.reply("yes").reply("yes", std::make_shared<runtime::Event>());  // the second answer never comes
  EXPECT_TRUE(run(cancel_check_midway(&monitor)));
  EXPECT_TRUE(engine.calls().empty());

  // Neither pair was recorded by the cancelled check, so both skills are asked about again and
  // evolved.
  model.reply("yes").reply("yes");
  run(monitor.check_tool_degradation());
  std::set<std::string> requested;
  for (const auto& call : engine.calls()) requested.insert(call.skill_id);
  EXPECT_EQ(requested, (std::set<std::string>{"s1", "s2"}));
}

}  // namespace
