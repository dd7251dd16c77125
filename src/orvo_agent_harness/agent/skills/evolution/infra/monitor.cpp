// The skill health monitor: scan, diagnosis, model confirmation, evolution
// dispatch under one semaphore, background scheduler and tool-degradation
// trigger. See monitor.hpp for the contract.
#include "orvo_agent_harness/agent/skills/evolution/infra/monitor.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "runtime/clock.hpp"
#include "runtime/context_var.hpp"
#include "runtime/errors.hpp"
#include "runtime/gather.hpp"
#include "runtime/sleep.hpp"
#include "support/errors.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::skills::evolution::infra {
namespace {

using core::EvolutionType;

constexpr std::string_view LOGGER_NAME = "orvo_agent_harness.agent.skills.evolution.infra.monitor";

// The scheduler's fixed waits, in seconds.
constexpr double POLL_PERIOD = 5.0;
// After an unexpected scheduler error, this wait comes on top of the next poll's 5 seconds, so the
// next scan check comes 15 seconds later.
constexpr double ERROR_BACKOFF = 10.0;

// The model may answer in at most this many tokens: "yes" or "no".
constexpr int CONFIRMATION_MAX_TOKENS = 10;
// Analyses shown to the model, and characters shown of their texts.
constexpr std::int64_t HISTORY_ANALYSES = 5;
constexpr std::size_t HISTORY_TEXT_CHARS = 100;

// The proposed type's value appears twice in the prompt: after "Proposed evolution" and again in
// the closing question.
constexpr std::string_view PROMPT_HEAD =
    "You are a skill quality expert. Review the following skill and decide if evolution is needed.\n\n**Skill**: ";
constexpr std::string_view HISTORY_HEADER = "\n\n**Recent Execution History**:\n";
constexpr std::string_view PROMPT_QUESTION =
    "\n\nBased on the metrics and recent history, does this skill truly need ";
constexpr std::string_view PROMPT_TAIL = " evolution? Answer ONLY \"yes\" or \"no\".\n";

support::Logger& logger() { return support::get_logger(LOGGER_NAME); }

// The monitor whose background scheduler the current task belongs to: set by
// the scheduler's task and inherited by the tasks its scans start (the
// evolutions), so that stop() can tell it is called from inside that scan.
runtime::ContextVar<const MetricMonitor*>& scheduling_monitor() {
  // A single function-local variable, made on first use; its value is per task context and
  // defaults to nullptr, so a stop() called outside any scheduler task never matches a monitor.
  static runtime::ContextVar<const MetricMonitor*> var("metric_monitor_scheduler", nullptr);
  return var;
}

// A number brought to the nearest whole number (exact halves to the even
// neighbour) and printed without a decimal point: 87.6 -> "88", 2.5 -> "2",
// and -0.3 -> "0" (a whole number has no negative zero).
std::string no_decimals(double value) {
  // NaN is answered first; infinities fall through and print as snprintf renders them.
  if (std::isnan(value)) return "nan";
  // nearbyint uses the current rounding mode, round-half-to-even by default (2.5 gives 2); adding
  // 0.0 turns -0.0 into +0.0, so -0.3 prints "0", not "-0".
  value = std::nearbyint(value) + 0.0;
  // The first call with a null buffer returns only the length; the second writes into the string,
  // whose storage has room for the terminator past size().
  int size = std::snprintf(nullptr, 0, "%.0f", value);
  std::string text(static_cast<std::size_t>(size), '\0');
  std::snprintf(text.data(), text.size() + 1, "%.0f", value);
  return text;
}

// A fraction in percent form: 0.456 -> "46%", 0.005 -> "0%".
std::string percent(double fraction) { return no_decimals(fraction * 100.0) + "%"; }


// The model's answer text: the mapping's "content", "" when absent.
// Throws support::TypeError when the answer is no mapping or the content no
// text (with the texts the host's attribute errors carry).
std::string answer_text(const support::Value& answer) {
  // A non-mapping answer throws, and so does a non-text content; _llm_confirm_evolution catches
  // both and treats the skill as not confirmed.
  if (!answer.is_object()) {
    throw support::TypeError("'" + support::py_type_name(answer) + "' object has no attribute 'get'");
  }
  auto found = answer.find("content");
  // A missing content gives "", which does not start with "yes" and so counts as a rejection.
  if (found == answer.end()) return "";
  if (!found->is_string()) {
    throw support::TypeError("'" + support::py_type_name(*found) + "' object has no attribute 'strip'");
  }
  return found->get<std::string>();
}

// The text of a gathered error. Rethrows what is not an ordinary error.
std::string error_text(const std::exception_ptr& error) {
  try {
    // Only std::exception types yield text; anything else leaves the catch and propagates to the
    // caller.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// An evolution type as the enumeration renders itself.
std::string type_text(EvolutionType type) { return "EvolutionType." + std::string(type.name()); }

// With no analyses the history is "", so the prompt has no history header. Entries are numbered
// from 1; " Success" keeps its leading space, giving "1.  Success". Error and root-cause lines are
// cut to 100 characters and left out when empty.
std::string build_history(const std::vector<core::ExecutionAnalysis>& analyses) {
  if (analyses.empty()) return "";
  std::string history(HISTORY_HEADER);
  int number = 0;
  for (const auto& analysis : analyses) {
    history += std::to_string(++number) + ". " + (analysis.success ? " Success" : " Failed") + "\n";
    if (!analysis.error_message.empty()) {
      history += " Error: " + support::cp_prefix(analysis.error_message, HISTORY_TEXT_CHARS) + "\n";
    }
    if (!analysis.root_cause.empty()) {
      history += " Root cause: " + support::cp_prefix(analysis.root_cause, HISTORY_TEXT_CHARS) + "\n";
    }
  }
  return history;
}

// Rates are shown as whole percents, e.g. a fallback rate of 0.456 gives "46%"; the history text
// goes right after the reason.
std::string build_prompt(const core::SkillRecord& record, EvolutionType proposed_type,
                         const std::string& proposed_direction, const std::string& history) {
  const core::SkillMetrics& metrics = record.metrics;
  const std::string type_value(proposed_type.value());
  std::string prompt(PROMPT_HEAD);
  prompt += record.name + "\n**Description**: " + record.description;
  prompt += "\n\n**Metrics**:\n- Total selections: " + std::to_string(metrics.total_selections);
  prompt += "\n- Fallback rate: " + percent(metrics.fallback_rate());
  prompt += "\n- Applied rate: " + percent(metrics.applied_rate());
  prompt += "\n- Completion rate: " + percent(metrics.completion_rate());
  prompt += "\n- Effective rate: " + percent(metrics.effective_rate());
  prompt += "\n\n**Proposed evolution**: " + type_value;
  prompt += "\n**Reason**: " + proposed_direction + history;
  prompt += std::string(PROMPT_QUESTION) + type_value + std::string(PROMPT_TAIL);
  return prompt;
}

// E.g. recent_success_rate 0.42 and p95_latency 1234.5 give "success_rate=42%,
// p95_latency=1234ms": halves round to even.
std::string degradation_direction(const tool_quality::DegradedTool& tool) {
  return "Tool `" + tool.tool_key + "` degraded (success_rate=" + percent(tool.recent_success_rate) +
         ", p95_latency=" + no_decimals(tool.p95_latency) + "ms, degradation_type=" + tool.degradation_type +
         "). Update skill to handle tool failures gracefully or suggest alternatives.";
}

// The record is moved in, so the scan's skill list is not copied.
struct Candidate {
  core::SkillRecord record;
  EvolutionType type;
  std::string direction;
};

}  // namespace

// Settings are copied from options and the callbacks moved; the checks in the body run after all
// members are built.
MetricMonitor::MetricMonitor(db::SkillStore& store, core::SkillEvolutionEngine& engine,
                             chat::GenerateClient* llm_client, MetricMonitorOptions options)
    : _store(store),
      _engine(engine),
      _llm_client(llm_client),
      _scan_interval(options.scan_interval),
      _enable_llm_confirmation(options.enable_llm_confirmation),
      _fallback_threshold(options.fallback_threshold),
      _high_applied_for_fix(options.high_applied_for_fix),
      _low_completion_threshold(options.low_completion_threshold),
      _moderate_effective_threshold(options.moderate_effective_threshold),
      _min_applied_for_derived(options.min_applied_for_derived),
      _min_selections(options.min_selections),
      _enable_tool_degradation(options.enable_tool_degradation),
      _tool_quality_monitor(options.tool_quality_monitor),
      _dependency_tracker(options.dependency_tracker),
      _tool_degradation_threshold(options.tool_degradation_threshold),
      _on_evolution_complete(std::move(options.on_evolution_complete)),
      _on_scan_complete(std::move(options.on_scan_complete)),
      _max_concurrent_evolutions(options.max_concurrent_evolutions),
      // A count below 1 is refused below; the semaphore itself refuses < 0.
      _semaphore(options.max_concurrent_evolutions < 0 ? 0 : options.max_concurrent_evolutions) {
  // Each message names the setting that was requested without the object it needs.
  if (_enable_llm_confirmation && _llm_client == nullptr) {
    throw std::invalid_argument("LLM client required when enable_llm_confirmation=True");
  }
  if (_enable_tool_degradation && (_tool_quality_monitor == nullptr || _dependency_tracker == nullptr)) {
    throw std::invalid_argument(
        "tool_quality_monitor and dependency_tracker required when enable_tool_degradation=True");
  }
  // 0 would divide by zero in should_scan; no permit would make every
  // evolution wait forever.
  if (_scan_interval < 1) throw std::invalid_argument("scan_interval must be >= 1");
  // A count of 0 or less is refused here, after the semaphore was built with its count clamped to
  // no less than 0.
  if (_max_concurrent_evolutions < 1) throw std::invalid_argument("max_concurrent_evolutions must be >= 1");
}

void MetricMonitor::increment_execution_count() { _execution_count += 1; }

// True whenever the count is a multiple of the interval, 0 included, so a new monitor scans at the
// first poll. The count is not reset by a scan, so while it stays on a multiple, every poll scans
// again.
bool MetricMonitor::should_scan() const { return _execution_count % _scan_interval == 0; }

// E.g. 3 confirmations and 1 rejection give 0.75; with no answers the rate is 0.0. Failed model
// calls are in neither count.
support::Value MetricMonitor::get_stats() const {
  const std::int64_t answers = _llm_confirmations + _llm_rejections;
  const double rate = answers > 0 ? static_cast<double>(_llm_confirmations) / static_cast<double>(answers) : 0.0;
  support::Value stats = support::Value::object();
  stats["total_scans"] = _total_scans;
  stats["total_evolutions"] = _total_evolutions;
  stats["llm_confirmations"] = _llm_confirmations;
  stats["llm_rejections"] = _llm_rejections;
  stats["llm_confirmation_rate"] = rate;
  stats["is_running"] = _running;
  return stats;
}

// ---- Background scheduler ----

runtime::Task<void> MetricMonitor::start() {
  // A second start only warns; the task already running is kept.
  if (_running) {
    logger().warning("[MetricMonitor] Already running");
    co_return;
  }
  _running = true;
  // start returns right after spawning; the scheduler runs on its own task until stop() cancels it
  // or _running turns false.
  _background_task = runtime::spawn(_background_scheduler(), "metric_monitor_scheduler");
  logger().info("[MetricMonitor] Background scheduler started");
}

runtime::Task<void> MetricMonitor::stop() {
  if (!_running) co_return;
  // Clearing the flag first also ends the scheduler's loop at its next check, if it returns from a
  // wait without being cancelled.
  _running = false;
  if (_background_task) {
    _background_task->cancel();
    // From inside the scheduler's own scan (a scan callback, or an evolution
    // the scan started), the scheduler can only end after this call returns
    // to it: waiting for it here would wait for ourselves. The cancellation
    // reaches it at its next wait.
    const bool inside_own_scan = scheduling_monitor().get() == this;
    if (!inside_own_scan) {
      // Gathering reports the task's own cancellation as an outcome, so only
      // a cancellation of stop itself is thrown from here.
      std::vector<runtime::TaskHandle<void>> task{*_background_task};
      auto outcomes = co_await runtime::gather_settled(std::move(task));
      // Only a cancellation of stop() itself reaches this point as an error; any other outcome of
      // the scheduler is ignored.
      if (outcomes.front().error) std::rethrow_exception(outcomes.front().error);
    }
  }
  logger().info("[MetricMonitor] Background scheduler stopped");
}

runtime::Task<void> MetricMonitor::_background_scheduler() {
  // Set inside the spawned task, so only this task and the tasks it starts see this monitor; the
  // task calling start() keeps its own value.
  scheduling_monitor().set(this);  // this task's own context (and its scans' tasks)
  while (_running) {
    bool failed = false;
    bool cancelled = false;
    try {
      // The first scan check comes one poll period after start.
      co_await runtime::sleep(POLL_PERIOD);
      if (!should_scan()) continue;
      logger().info("[MetricMonitor] Triggering automatic scan");
      try {
        // Errors of a scan are logged here and the loop goes on with no back-off; only errors
        // outside this inner guard count as scheduler failures.
        co_await scan_and_evolve();
      } catch (const std::exception& e) {
        logger().log_exc(support::Level::error, std::current_exception(), "[MetricMonitor] Scan failed: %s",
                         e.what());
      }
    } catch (const runtime::CancelledError&) {
      logger().debug("[MetricMonitor] Background scheduler cancelled");
      cancelled = true;
    } catch (const std::exception& e) {
      logger().log_exc(support::Level::error, std::current_exception(),
                       "[MetricMonitor] Background scheduler error: %s", e.what());
      failed = true;
    }
    // A cancellation ends the task right after the debug line, without the back-off.
    if (cancelled) co_return;
    // The back-off lies outside the handler: a cancellation here ends the
    // task as cancelled.
    if (failed) co_await runtime::sleep(ERROR_BACKOFF);
  }
}

// ---- Scan ----

runtime::Task<std::vector<MetricMonitor::Proposal>> MetricMonitor::scan_and_evolve() {
  // Counted at the start, so a scan that finds no candidates still counts.
  _total_scans += 1;
  std::vector<core::SkillRecord> skills = _store.get_active_skills();

  std::vector<Candidate> candidates;
  for (auto& record : skills) {
    // Skills with fewer selections than the minimum are skipped before diagnosis.
    if (record.metrics.total_selections < _min_selections) continue;
    auto [evo_type, direction] = _diagnose_skill_health(record);
    if (!evo_type) continue;
    if (_enable_llm_confirmation) {
      // Confirmations run one at a time in skill order, each awaiting the model; a rejection or a
      // failed call drops the skill from this scan.
      bool confirmed = co_await _llm_confirm_evolution(record, *evo_type, direction);
      if (!confirmed) {
        logger().debug("[MetricMonitor] LLM rejected evolution for skill '%s' (%s)", record.name,
                       evo_type->value());
        continue;
      }
    }
    candidates.push_back(Candidate{std::move(record), *evo_type, std::move(direction)});
  }

  if (candidates.empty()) {
    logger().info("[MetricMonitor] No skills need evolution");
    // This early return skips the tool-degradation check and the scan-complete callback.
    co_return std::vector<Proposal>{};
  }
  logger().info("[MetricMonitor] Triggering evolution for %d skills", candidates.size());

  std::vector<runtime::Task<std::optional<Proposal>>> evolutions;
  evolutions.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    // The tasks only start when gathered; the semaphore in _evolve_skill_with_callback limits how
    // many evolve at once.
    evolutions.push_back(_evolve_skill_with_callback(candidate.record, candidate.type, candidate.direction));
  }
  // Outcomes come back in task order, so outcomes[i] belongs to candidates[i] in the error log
  // below.
  auto outcomes = co_await runtime::gather_settled(std::move(evolutions));

  std::vector<Proposal> proposals;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    auto& outcome = outcomes[i];
    if (outcome.error) {
      logger().error("[MetricMonitor] Evolution failed for skill '%s' (%s): %s", candidates[i].record.name,
                     candidates[i].type.value(), error_text(outcome.error));
    } else if (outcome.value && *outcome.value) {
      proposals.push_back(std::move(**outcome.value));
      _total_evolutions += 1;
    }
  }
  logger().info("[MetricMonitor] Successfully generated %d proposals", proposals.size());

  // Runs after all metric evolutions have settled; its failure is logged and keeps the proposals
  // already gathered.
  if (_enable_tool_degradation) {
    try {
      std::vector<Proposal> degradation = co_await check_tool_degradation();
      if (!degradation.empty()) {
        logger().info("[MetricMonitor] Tool degradation triggered %d evolutions", degradation.size());
        _total_evolutions += static_cast<std::int64_t>(degradation.size());
        for (auto& proposal : degradation) proposals.push_back(std::move(proposal));
      }
    } catch (const std::exception& e) {
      logger().log_exc(support::Level::error, std::current_exception(),
                       "[MetricMonitor] Tool degradation check failed: %s", e.what());
    }
  }

  if (_on_scan_complete) {
    try {
      // The callback gets the stats after this scan's counts were updated.
      co_await _on_scan_complete(get_stats());
    } catch (const std::exception& e) {
      logger().error("[MetricMonitor] Scan complete callback failed: %s", e.what());
    }
  }
  co_return proposals;
}

// ---- Diagnosis and confirmation ----

MetricMonitor::Diagnosis MetricMonitor::_diagnose_skill_health(const core::SkillRecord& record) const {
  const core::SkillMetrics& metrics = record.metrics;
  // The first matching rule wins, so a skill over the fallback threshold is always FIX, even if it
  // also meets the DERIVED rule. All comparisons are strict: a fallback rate exactly at the
  // threshold does not trigger.
  if (metrics.fallback_rate() > _fallback_threshold) {
    return {EvolutionType::FIX, "High fallback rate (" + percent(metrics.fallback_rate()) +
                                    "): skill is frequently selected but not applied, suggesting instructions "
                                    "are unclear or outdated."};
  }
  if (metrics.applied_rate() > _high_applied_for_fix && metrics.completion_rate() < _low_completion_threshold) {
    return {EvolutionType::FIX, "Low completion rate (" + percent(metrics.completion_rate()) +
                                    ") despite high applied rate (" + percent(metrics.applied_rate()) +
                                    "): skill instructions may be incorrect or incomplete."};
  }
  if (metrics.effective_rate() < _moderate_effective_threshold && metrics.applied_rate() > _min_applied_for_derived) {
    return {EvolutionType::DERIVED, "Moderate effectiveness (" + percent(metrics.effective_rate()) +
                                        "): skill works sometimes but could be enhanced with better error "
                                        "handling or alternative approaches."};
  }
  // No type means the skill is healthy and is skipped.
  return {std::nullopt, ""};
}

runtime::Task<bool> MetricMonitor::_llm_confirm_evolution(core::SkillRecord record, core::EvolutionType proposed_type,
                                                          std::string proposed_direction) {
  // With no client the evolution is confirmed without asking.
  if (_llm_client == nullptr) co_return true;
  // Up to 5 analyses are loaded outside the guarded step, so a failing load reaches the caller
  // instead of counting as a skip.
  std::vector<core::ExecutionAnalysis> analyses = co_await _store.load_analyses(record.skill_id, HISTORY_ANALYSES);
  std::string prompt = build_prompt(record, proposed_type, proposed_direction, build_history(analyses));
  try {
    support::Value answer = co_await _llm_client->generate(std::move(prompt), CONFIRMATION_MAX_TOKENS);
    // The answer is stripped and lowercased, then checked for a "yes" prefix: " Yes." confirms,
    // while "no", "" and "yeah" reject.
    bool confirmed = support::py_lower(support::py_strip(answer_text(answer))).starts_with("yes");
    // Only an answer that was read counts; a failed call counts as neither.
    if (confirmed) {
      _llm_confirmations += 1;
    } else {
      _llm_rejections += 1;
    }
    co_return confirmed;
  } catch (const std::exception& e) {
    logger().warning("[MetricMonitor] LLM confirmation failed, defaulting to skip: %s", e.what());
  }
  // Reached only after a failure: the skill is skipped and neither counter changes.
  co_return false;
}

// ---- Evolution dispatch ----

runtime::Task<std::optional<MetricMonitor::Proposal>> MetricMonitor::_evolve_skill_with_callback(
    core::SkillRecord record, core::EvolutionType evo_type, std::string direction) {
  // The permit is held until this coroutine returns, covering both the evolution and the callback;
  // with a limit of 2, a third evolution waits for one of them to finish.
  runtime::SemaphorePermit permit = co_await _semaphore.scoped();
  const double started = runtime::wall_time();
  std::optional<Proposal> result = co_await _evolve_skill(record, evo_type, direction);
  // The duration covers only _evolve_skill, not the wait for the permit or the callback.
  const auto duration_ms = static_cast<std::int64_t>((runtime::wall_time() - started) * 1000.0);
  if (_on_evolution_complete) {
    try {
      // The success flag is whether a proposal came back.
      co_await _on_evolution_complete(record.skill_id, std::string(evo_type.value()), result.has_value(),
                                      duration_ms);
    } catch (const std::exception& e) {
      logger().error("[MetricMonitor] Evolution complete callback failed: %s", e.what());
    }
  }
  co_return result;
}

runtime::Task<std::optional<MetricMonitor::Proposal>> MetricMonitor::_evolve_skill(core::SkillRecord record,
                                                                                   core::EvolutionType evo_type,
                                                                                   std::string direction) {
  // Stays empty unless the newest analysis carries a task context.
  std::string task_context;
  try {
    if (evo_type == EvolutionType::FIX) {
      // Only the newest analysis is loaded.
      std::vector<core::ExecutionAnalysis> newest = co_await _store.load_analyses(record.skill_id, 1);
      if (!newest.empty() && !newest.front().task_context.empty()) task_context = newest.front().task_context;
      co_return co_await _engine.fix_skill(record.skill_id, direction, task_context);
    }
    if (evo_type == EvolutionType::DERIVED) {
      co_return co_await _engine.derive_skill_simple(record.skill_id, direction);
    }
    // Any type other than FIX or DERIVED logs and gives no proposal.
    logger().error("[MetricMonitor] Unsupported evolution type: %s", type_text(evo_type));
  } catch (const std::exception& e) {
    // Failures of std::exception type, the store load included, become an empty result, so the
    // gather in the scan sees an empty result for them rather than an error.
    logger().error("[MetricMonitor] Evolution failed for '%s': %s", record.name, e.what());
  }
  co_return std::nullopt;
}

// ---- Tool degradation ----

bool MetricMonitor::_is_addressed(const std::string& tool_key, const std::string& skill_id) const {
  // A linear search over a list with one entry per tool key.
  for (const auto& [key, skills] : _addressed_degradations) {
    if (key == tool_key) return skills.contains(skill_id);
  }
  return false;
}

void MetricMonitor::_mark_addressed(const std::string& tool_key, const std::string& skill_id) {
  for (auto& [key, skills] : _addressed_degradations) {
    if (key == tool_key) {
      skills.insert(skill_id);
      return;
    }
  }
  // A tool key seen for the first time is appended with its first skill.
  _addressed_degradations.emplace_back(tool_key, std::set<std::string>{skill_id});
}

void MetricMonitor::_unmark_addressed(const std::string& tool_key, const std::string& skill_id) {
  for (auto it = _addressed_degradations.begin(); it != _addressed_degradations.end(); ++it) {
    if (it->first != tool_key) continue;
    it->second.erase(skill_id);
    // An empty set is removed, so the list holds only tools that have addressed skills.
    if (it->second.empty()) _addressed_degradations.erase(it);
    return;
  }
}

runtime::Task<std::vector<MetricMonitor::Proposal>> MetricMonitor::check_tool_degradation() {
  // Also checked here, since this method can be called directly and not only from a scan.
  if (!_enable_tool_degradation) co_return std::vector<Proposal>{};
  std::vector<tool_quality::DegradedTool> report =
      _tool_quality_monitor->get_degraded_tools(_tool_degradation_threshold);
  if (report.empty()) co_return std::vector<Proposal>{};
  logger().info("[ToolDegradation] Detected %d degraded tools", report.size());

  // Forget the tools that recovered: list them first, then remove them.
  std::set<std::string> degraded_keys;
  for (const auto& tool : report) degraded_keys.insert(tool.tool_key);
  std::vector<std::string> recovered;
  // The recovered keys are gathered before any erase, so the list is not changed while being
  // walked.
  for (const auto& entry : _addressed_degradations) {
    if (!degraded_keys.contains(entry.first)) recovered.push_back(entry.first);
  }
  for (const auto& key : recovered) {
    logger().debug("[ToolDegradation] Tool '%s' recovered, clearing addressed set", key);
    std::erase_if(_addressed_degradations, [&key](const auto& entry) { return entry.first == key; });
  }

  std::vector<runtime::Task<std::optional<Proposal>>> requests;
  // The pairs recorded for the requests above, forgotten again if the check
  // ends before the requests start (they would never run).
  std::vector<std::pair<std::string, std::string>> requested_pairs;
  std::exception_ptr failure;
  try {
    for (const auto& tool : report) {
      const std::string& key = tool.tool_key;
      std::vector<std::string> skill_ids = _dependency_tracker->find_skills_by_tool(key);
      if (skill_ids.empty()) {
        logger().debug("[ToolDegradation] No skills depend on '%s'", key);
        continue;
      }
      logger().info("[ToolDegradation] Tool '%s' affects %d skills", key, skill_ids.size());
      for (const auto& skill_id : skill_ids) {
        // An addressed pair is skipped until its tool drops out of the report and its entry is
        // cleared.
        if (_is_addressed(key, skill_id)) {
          logger().debug("[ToolDegradation] Skipping '%s' (already addressed for '%s')", skill_id, key);
          continue;
        }
        std::optional<core::SkillRecord> record = _store.load_record(skill_id);
        // A missing or inactive skill is skipped without marking, so it is looked at again on the
        // next check.
        if (!record || !record->is_active) continue;
        std::string direction = degradation_direction(tool);
        if (_enable_llm_confirmation) {
          bool confirmed = co_await _llm_confirm_evolution(*record, EvolutionType::FIX, direction);
          if (!confirmed) {
            logger().debug("[ToolDegradation] LLM rejected evolution for '%s' (tool=%s)", skill_id, key);
            // A rejected pair is marked too, as is one whose model call failed, so the model is
            // not asked again while the tool stays degraded.
            _mark_addressed(key, skill_id);
            continue;
          }
        }
        requests.push_back(_evolve_skill_with_callback(std::move(*record), EvolutionType::FIX, std::move(direction)));
        // Marked when requested, before the evolution runs, so a failed evolution stays marked.
        _mark_addressed(key, skill_id);
        requested_pairs.emplace_back(key, skill_id);
      }
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  } catch (const runtime::CancelledError&) {
    // Both kinds take the same path, including a cancellation during a confirmation await.
    failure = std::current_exception();
  }
  if (failure) {
    // Clearing the requests drops the tasks, none of which has started yet.
    requests.clear();
    // Only requested pairs are unmarked; pairs marked after a rejection stay marked.
    for (const auto& [key, skill_id] : requested_pairs) _unmark_addressed(key, skill_id);
    std::rethrow_exception(failure);
  }

  if (requests.empty()) co_return std::vector<Proposal>{};
  const std::size_t requested = requests.size();
  auto outcomes = co_await runtime::gather_settled(std::move(requests));
  std::vector<Proposal> kept;
  for (auto& outcome : outcomes) {
    // Failed or empty outcomes are left out without a log line here; _evolve_skill logs its own
    // failures.
    if (outcome.ok() && outcome.value && *outcome.value) kept.push_back(std::move(**outcome.value));
  }
  // E.g. "Completed 2/3 evolutions" when one of three requests gave no proposal.
  logger().info("[ToolDegradation] Completed %d/%d evolutions", kept.size(), requested);
  co_return kept;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::infra
