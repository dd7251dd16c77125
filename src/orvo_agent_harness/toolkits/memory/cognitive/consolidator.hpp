// The cognitive consolidation layer, reduced to an adapter over the memory
// manager's one maintenance cycle.
//
// All background consolidation, forgetting and health checking is done by
// MemoryManager::run_maintenance_cycle, so that the memory area has a single
// maintenance chain. On top of that cycle this module keeps the older
// consolidation interface: `CognitiveConsolidator` runs one cycle per interval
// in a background task while started, and `run_consolidation` runs one forced
// cycle whose report it maps into a `ConsolidationResult`.
//
// Takes from other modules: the host's MemoryManager, which must outlive the
// adapter. Logs under "orvo_agent_harness.toolkits.memory.cognitive.consolidator".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvo_agent_harness/toolkits/memory/manager.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::toolkits::memory::cognitive {

// The outcome of one consolidation in the shape the older interface's readers
// expect. A plain mutable record: build it with any fields, by position
// (declaration order) or by name; every field has its default.
struct ConsolidationResult {
  int profiles_updated = 0;
  int semantics_created = 0;
  int memories_merged = 0;
  int noise_removed = 0;
  int candidates_processed = 0;
  int corrected = 0;
  int updated = 0;
  int archived = 0;
  double duration_ms = 0.0;
  bool skipped = false;
  std::string skip_reason{};
  std::vector<std::string> insights{};
  std::vector<std::string> errors{};

  // A new mapping of 14 entries: the 13 fields by name in declaration order,
  // then "success", true exactly when `errors` is empty and `skipped` is
  // false. The lists are copies: changing the mapping leaves the record as
  // it is.
  support::Value to_dict() const;
};

// Runs the manager's maintenance cycle on a timer. One adapter per host;
// everything runs on the host's loop thread and nothing is locked (a direct
// run_consolidation may overlap a cycle of the loop).
class CognitiveConsolidator {
 public:
  // Stores the arguments; starts nothing. `min_candidates` and
  // `max_batch_size` are kept for the older interface and read by nothing.
  // Raises std::invalid_argument when `consolidation_interval` is not a
  // positive finite number.
  explicit CognitiveConsolidator(MemoryManager& memory_manager, double consolidation_interval = 3600.0,
                                 int min_candidates = 0, int max_batch_size = 0);
  CognitiveConsolidator(const CognitiveConsolidator&) = delete;
  CognitiveConsolidator& operator=(const CognitiveConsolidator&) = delete;

  // Receiver of run_maintenance_cycle; never null.
  MemoryManager* memory_manager;
  // Seconds slept before every cycle, read afresh before each sleep, so a
  // change takes effect at the next cycle.
  double consolidation_interval;
  int min_candidates;
  int max_batch_size;

  // Starts the background loop: every `consolidation_interval` seconds one
  // run_consolidation (the first one interval after start), then the line
  // "[Maintenance Adapter #N] merged=... skipped=True|False". A failed cycle
  // is logged ("CognitiveConsolidator loop error: %s", with the error
  // attached) and the next one follows a full interval later. Logs
  // "CognitiveConsolidator started as maintenance-core adapter (interval=%ss)".
  // When already running: logs the warning "CognitiveConsolidator already
  // running" and changes nothing.
  // REQUIRES: awaited on a running loop; stop() is awaited before the
  // adapter is destroyed.
  runtime::Task<void> start();

  // Stops the loop: clears the running flag, cancels the loop's task and
  // waits for its end, then forgets it. Logs "CognitiveConsolidator stopped"
  // (also when there was no task). A cancellation of stop itself passes to
  // the caller (the task then stays kept until a later stop).
  runtime::Task<void> stop();

  // One forced maintenance cycle, its report mapped: merged, forgotten (as
  // noise_removed), corrected, updated, archived, the three counts' sum as
  // candidates_processed, duration, skip flag and reason, insights, and the
  // errors "maintenance skipped: <reason>" (skipped with a reason) and
  // "maintenance consolidation errors: <the whole value as text>". Catches
  // nothing: the cycle's errors reach the caller.
  runtime::Task<ConsolidationResult> run_consolidation();

  // The state, for the host and its tests: whether the loop is meant to run,
  // the kept task (none when stopped), and the cycles of the loop completed
  // since construction.
  bool is_running() const { return _running; }
  const std::optional<runtime::TaskHandle<void>>& task() const { return _task; }
  std::int64_t consolidation_count() const { return _consolidation_count; }

 private:
  // The background task's body: sleep, cycle, count, log, while running.
  // Ends normally when cancelled.
  runtime::Task<void> _consolidation_loop();

  bool _running = false;
  std::optional<runtime::TaskHandle<void>> _task;
  std::int64_t _consolidation_count = 0;
};

}  // namespace orvo_agent_harness::toolkits::memory::cognitive
