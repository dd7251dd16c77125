// The consolidation adapter: the periodic loop over the manager's
// maintenance cycle and the mapping of its report.
#include "orvo_agent_harness/toolkits/memory/cognitive/consolidator.hpp"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/gather.hpp"
#include "runtime/sleep.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::toolkits::memory::cognitive {

namespace {

constexpr const char* LOOP_TASK_NAME = "cognitive_consolidator_loop";
constexpr const char* SKIPPED_ERROR = "maintenance skipped: ";
constexpr const char* CONSOLIDATION_ERRORS = "maintenance consolidation errors: ";

support::Logger& logger() {
  static support::Logger& log = support::get_logger("orvo_agent_harness.toolkits.memory.cognitive.consolidator");
  return log;
}

}  // namespace

support::Value ConsolidationResult::to_dict() const {
  support::Value out = support::Value::object();
  out["profiles_updated"] = profiles_updated;
  out["semantics_created"] = semantics_created;
  out["memories_merged"] = memories_merged;
  out["noise_removed"] = noise_removed;
  out["candidates_processed"] = candidates_processed;
  out["corrected"] = corrected;
  out["updated"] = updated;
  out["archived"] = archived;
  out["duration_ms"] = duration_ms;
  out["skipped"] = skipped;
  out["skip_reason"] = skip_reason;
  out["insights"] = support::Value(insights);
  out["errors"] = support::Value(errors);
  out["success"] = errors.empty() && !skipped;
  return out;
}

CognitiveConsolidator::CognitiveConsolidator(MemoryManager& memory_manager, double consolidation_interval,
                                             int min_candidates, int max_batch_size)
    : memory_manager(&memory_manager),
      consolidation_interval(consolidation_interval),
      min_candidates(min_candidates),
      max_batch_size(max_batch_size) {
  // Not positive or not finite, the loop would run forced maintenance cycles
  // back to back (or time its sleep at NaN).
  if (!(std::isfinite(consolidation_interval) && consolidation_interval > 0.0)) {
    throw std::invalid_argument("consolidation_interval must be a positive finite number of seconds, got " +
                                support::py_float_repr(consolidation_interval));
  }
}

runtime::Task<void> CognitiveConsolidator::start() {
  if (_running) {
    // Only the flag is asked: the kept task is left as it is.
    logger().warning("CognitiveConsolidator already running");
    co_return;
  }
  _running = true;
  _task = runtime::spawn(_consolidation_loop(), LOOP_TASK_NAME);
  logger().info("CognitiveConsolidator started as maintenance-core adapter (interval=%ss)", consolidation_interval);
}

runtime::Task<void> CognitiveConsolidator::stop() {
  _running = false;
  if (!_task) {
    logger().info("CognitiveConsolidator stopped");
    co_return;
  }
  _task->cancel();
  // Gathering reports the task's own cancellation as an outcome (ignored);
  // a cancellation of stop itself is thrown from here and passes on.
  std::vector<runtime::TaskHandle<void>> loop_task{*_task};
  auto outcomes = co_await runtime::gather_settled(std::move(loop_task));
  if (outcomes.front().error) std::rethrow_exception(outcomes.front().error);
  _task.reset();
  logger().info("CognitiveConsolidator stopped");
}

runtime::Task<ConsolidationResult> CognitiveConsolidator::run_consolidation() {
  MaintenanceReport report = co_await memory_manager->run_maintenance_cycle(true);

  std::vector<std::string> errors;
  if (report.skipped && !report.skip_reason.empty()) errors.push_back(SKIPPED_ERROR + report.skip_reason);
  // One entry for the whole value, whatever the number of errors in it.
  if (support::is_set(report.consolidation_errors)) {
    errors.push_back(CONSOLIDATION_ERRORS + support::py_str(report.consolidation_errors));
  }

  ConsolidationResult result;
  result.memories_merged = report.consolidation_merged;
  result.noise_removed = report.forgotten_count;
  result.candidates_processed =
      report.consolidation_merged + report.consolidation_corrected + report.consolidation_updated;
  result.corrected = report.consolidation_corrected;
  result.updated = report.consolidation_updated;
  result.archived = report.archived_count;
  result.duration_ms = report.duration_ms;
  result.skipped = report.skipped;
  result.skip_reason = report.skip_reason;
  result.insights = report.insights;
  result.errors = std::move(errors);
  co_return result;
}

runtime::Task<void> CognitiveConsolidator::_consolidation_loop() {
  while (_running) {
    bool cancelled = false;
    try {
      co_await runtime::sleep(consolidation_interval);
      ConsolidationResult result = co_await run_consolidation();
      _consolidation_count += 1;
      logger().info(
          "[Maintenance Adapter #%d] merged=%d corrected=%d updated=%d forgotten=%d archived=%d skipped=%s",
          _consolidation_count, result.memories_merged, result.corrected, result.updated, result.noise_removed,
          result.archived, result.skipped);
    } catch (const runtime::CancelledError&) {
      // The loop's own end: absorbed, the task ends normally.
      cancelled = true;
    } catch (const std::exception& e) {
      // A failed cycle is not counted; the next one follows a full interval
      // later.
      logger().log_exc(support::Level::error, std::current_exception(), "CognitiveConsolidator loop error: %s",
                       e.what());
    }
    if (cancelled) co_return;
  }
}

}  // namespace orvo_agent_harness::toolkits::memory::cognitive
