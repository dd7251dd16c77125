// The skill health monitor: watches how the active skills perform and sends
// the unhealthy ones to the host's evolution engine.
//
// When the host's execution count says a scan is due, the monitor reads the
// active skills from the skill store, diagnoses each skill selected often
// enough with three ordered threshold rules, lets a model confirm each
// verdict, and runs the confirmed repairs (FIX) and derivations (DERIVED)
// concurrently under one semaphore. Outcomes reach the host through the
// evolution-complete callback, each scan's statistics through the
// scan-complete callback. Optionally, skills that depend on a tool the host
// reports as degraded are sent for repair once per tool and skill.
//
// Takes from other modules: the skill store (active skills, one record, the
// journal's execution analyses), the host's evolution engine, the monitor's
// model client (`generate`), the host's tool-quality monitor and skill
// dependency tracker. All of them belong to the host and must outlive the
// monitor. Logs under "orvo_agent_harness.agent.skills.evolution.infra.monitor".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chat/model.hpp"
#include "orvo_agent_harness/agent/skills/dependency/tracker.hpp"
#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"
#include "orvo_agent_harness/agent/skills/evolution/db/store.hpp"
#include "orvo_agent_harness/agent/skills/evolution/core/engine.hpp"
#include "orvo_agent_harness/agent/tool_quality/monitor.hpp"
#include "runtime/callback.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::infra {

// Default rule thresholds, fractions compared with the skill's rates.
inline constexpr double FALLBACK_THRESHOLD = 0.5;            // fallback above it: FIX
inline constexpr double HIGH_APPLIED_FOR_FIX = 0.3;          // applied above it with low completion: FIX
inline constexpr double LOW_COMPLETION_THRESHOLD = 0.5;      // completion below it (with the above): FIX
inline constexpr double MODERATE_EFFECTIVE_THRESHOLD = 0.6;  // effective below it: DERIVED
inline constexpr double MIN_APPLIED_FOR_DERIVED = 0.2;       // ... when applied is above this

// Told the outcome of one evolution: skill_id, evo_type (the type's value
// text), success (a proposal was made) and duration_ms (whole milliseconds
// of the engine work, without the wait for a permit). Plain or async.
using EvolutionCompleteCallback = runtime::Callback<std::string, std::string, bool, std::int64_t>;
// Handed the statistics mapping of get_stats at the end of a scan.
using ScanCompleteCallback = runtime::Callback<support::Value>;

// The named settings of a monitor, with their defaults.
struct MetricMonitorOptions {
  int scan_interval = 10;  // a scan is due every this many executions
  bool enable_llm_confirmation = true;
  double fallback_threshold = FALLBACK_THRESHOLD;
  double high_applied_for_fix = HIGH_APPLIED_FOR_FIX;
  double low_completion_threshold = LOW_COMPLETION_THRESHOLD;
  double moderate_effective_threshold = MODERATE_EFFECTIVE_THRESHOLD;
  double min_applied_for_derived = MIN_APPLIED_FOR_DERIVED;
  int min_selections = 5;  // skills selected fewer times are not diagnosed
  int max_concurrent_evolutions = 5;
  EvolutionCompleteCallback on_evolution_complete;  // empty: none
  ScanCompleteCallback on_scan_complete;            // empty: none
  bool enable_tool_degradation = false;
  tool_quality::ToolQualityMonitor* tool_quality_monitor = nullptr;
  dependency::SkillDependencyTracker* dependency_tracker = nullptr;
  double tool_degradation_threshold = 0.7;  // success rate handed to the tool-quality monitor
};

// One monitor per host. Runs on the host's loop thread; every asynchronous
// operation must be awaited on that loop.
class MetricMonitor {
 public:
  using Proposal = core::EvolutionProposal;
  using Diagnosis = std::pair<std::optional<core::EvolutionType>, std::string>;

  // Keeps references to `store`, `engine`, `llm_client` (may be null) and
  // the collaborators and callbacks in `options`; all must outlive the
  // monitor. `scan_interval` and `max_concurrent_evolutions` below 1 are
  // refused (0 would divide by zero, or make every evolution wait forever).
  // Throws std::invalid_argument, checked in this order:
  //   "LLM client required when enable_llm_confirmation=True"
  //   "tool_quality_monitor and dependency_tracker required when enable_tool_degradation=True"
  //   "scan_interval must be >= 1"
  //   "max_concurrent_evolutions must be >= 1"
  MetricMonitor(db::SkillStore& store, core::SkillEvolutionEngine& engine, chat::GenerateClient* llm_client = nullptr,
                MetricMonitorOptions options = {});
  virtual ~MetricMonitor() = default;
  MetricMonitor(const MetricMonitor&) = delete;
  MetricMonitor& operator=(const MetricMonitor&) = delete;

  // Counts one skill execution. The count is never reset.
  void increment_execution_count();
  // True when the execution count is a whole multiple of scan_interval (0
  // included, so a monitor with no executions counted is always due).
  // Virtual so that a host can refine when its scans are due.
  virtual bool should_scan() const;

  // Starts the background scheduler: every 5 s it asks should_scan and, when
  // due, runs scan_and_evolve and waits for it. Logs a warning "Already
  // running" and does nothing when started.
  // REQUIRES: a running loop; stop() is awaited before the monitor is destroyed.
  runtime::Task<void> start();
  // Cancels the scheduler and waits for its end; does nothing when not
  // started. Lets a cancellation of the caller itself pass. Called from
  // inside a scan the scheduler runs (from on_scan_complete or
  // on_evolution_complete), it cancels the scheduler without waiting: the
  // scheduler ends once the scan returns to it.
  runtime::Task<void> stop();

  // A new mapping: total_scans, total_evolutions, llm_confirmations,
  // llm_rejections, llm_confirmation_rate (confirmations over answers, 0.0
  // without answers), is_running, in this order.
  support::Value get_stats() const;

  // One scan: diagnoses the active skills selected at least min_selections
  // times, has the model confirm each verdict (one after another), runs the
  // evolutions concurrently, runs the tool-degradation check when enabled,
  // reports to on_scan_complete, and returns the proposals in candidate
  // order followed by those of the degradation check. Failed evolutions,
  // checks and callbacks are logged, not raised. Raises what the store read,
  // a diagnosis or a confirmation's read of the analyses raises.
  // Cancellation passes through to every running evolution.
  runtime::Task<std::vector<Proposal>> scan_and_evolve();

  // Sends skills that depend on a degraded tool to a FIX evolution, once per
  // (tool, skill) while the tool stays degraded. Returns the proposals made.
  // Catches nothing: the tool-quality monitor's, the tracker's, the store's
  // and a confirmation's errors reach the caller; evolution requests that
  // were prepared but not started then are dropped and their pairs forgotten.
  runtime::Task<std::vector<Proposal>> check_tool_degradation();

  // Steps of the scan, public so the host and its tests can call them alone.

  // The verdict and its reason for `record`: rule 1 (fallback) then rule 2
  // (applied with low completion) give FIX, rule 3 (moderate effectiveness)
  // gives DERIVED; a healthy skill gives none and "". No logging.
  Diagnosis _diagnose_skill_health(const core::SkillRecord& record) const;

  // Asks the model whether `record` truly needs a `proposed_type` evolution,
  // showing its rates and its 5 newest execution analyses. True on an answer
  // starting with "yes" (after stripping and lower-casing) and when the
  // monitor has no model client. A failed model call or an unreadable answer
  // logs a warning and gives false. An answer that was read adds 1 to the
  // confirmations (yes) or the rejections (anything else) of get_stats; a
  // failed call and the no-client case count as neither. Raises what
  // loading the analyses raises.
  runtime::Task<bool> _llm_confirm_evolution(core::SkillRecord record, core::EvolutionType proposed_type,
                                             std::string proposed_direction);

  // Runs _evolve_skill holding one permit of the monitor's semaphore, then
  // tells on_evolution_complete while still holding it; the callback's
  // errors are logged. duration_ms covers _evolve_skill only. The permit is
  // given back on every way out, cancellation included.
  runtime::Task<std::optional<Proposal>> _evolve_skill_with_callback(core::SkillRecord record,
                                                                     core::EvolutionType evo_type,
                                                                     std::string direction);

  // fix_skill (with the task context of the newest analysis) or
  // derive_skill_simple; none for any ordinary error (logged) and for an
  // unsupported type.
  runtime::Task<std::optional<Proposal>> _evolve_skill(core::SkillRecord record, core::EvolutionType evo_type,
                                                       std::string direction);

 private:
  runtime::Task<void> _background_scheduler();
  bool _is_addressed(const std::string& tool_key, const std::string& skill_id) const;
  void _mark_addressed(const std::string& tool_key, const std::string& skill_id);
  void _unmark_addressed(const std::string& tool_key, const std::string& skill_id);

  db::SkillStore& _store;
  core::SkillEvolutionEngine& _engine;
  chat::GenerateClient* _llm_client;
  int _scan_interval;
  bool _enable_llm_confirmation;
  double _fallback_threshold;
  double _high_applied_for_fix;
  double _low_completion_threshold;
  double _moderate_effective_threshold;
  double _min_applied_for_derived;
  int _min_selections;
  std::int64_t _execution_count = 0;
  bool _enable_tool_degradation;
  tool_quality::ToolQualityMonitor* _tool_quality_monitor;
  dependency::SkillDependencyTracker* _dependency_tracker;
  double _tool_degradation_threshold;
  // Tool key -> skill ids handled while the tool stays degraded, in the
  // order the tools were first handled.
  std::vector<std::pair<std::string, std::set<std::string>>> _addressed_degradations;
  std::optional<runtime::TaskHandle<void>> _background_task;
  bool _running = false;
  std::int64_t _total_scans = 0;
  std::int64_t _total_evolutions = 0;
  std::int64_t _llm_confirmations = 0;
  std::int64_t _llm_rejections = 0;
  EvolutionCompleteCallback _on_evolution_complete;
  ScanCompleteCallback _on_scan_complete;
  int _max_concurrent_evolutions;
  runtime::Semaphore _semaphore;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::infra
