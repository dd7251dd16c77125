// Consolidation undo: shows what the most recent consolidation cycle of the
// memory manager did and takes it back.
//
// Keeps no snapshot of its own. The cycle records itself as an episodic
// event ("consolidation") whose content holds a summary line and the
// affected-IDs marker "[affected_ids: a, b, ...]", and leaves an undo marker
// on every memory it changed ("consolidation_source" or `correction_of` on a
// semantic memory it created, "consolidated" / "corrected" = true on one it
// demoted, "previous_content" on one it rewrote). The undo reverses each
// change from its marker and leaves alone every memory changed after the
// cycle (its `updated_at` later than the event's `created_at`). Neither
// operation writes to the event, so a second undo works on the same event.
//
// Takes from other modules: the host's MemoryManager (every memory access),
// which must outlive every call. Logs under
// "orvo_agent_harness.toolkits.memory.strategies.consolidation_undo".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo_agent_harness/toolkits/memory/manager.hpp"
#include "runtime/task.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::toolkits::memory::strategies {

// The outcome of one undo, created fresh by every call. A validated record:
// typed fields with defaults.
struct ConsolidationUndoResult {
  int rolled_back = 0;                    // memories whose change was reversed
  int skipped_conflict = 0;               // memories changed after the cycle, left alone
  int errors = 0;                         // memories without a usable marker, or whose handling failed
  std::vector<std::string> conflict_ids;  // the IDs counted in skipped_conflict, in processing order

  // A new mapping of the four fields by name, in declaration order.
  support::Value to_dict() const;
  // The record's schema: title, the four properties with their titles,
  // types and defaults; nothing required.
  static support::Value json_schema();
  // Reads a mapping of the fields; absent ones keep their defaults, unknown
  // keys are ignored. The counts must be integers and "conflict_ids" a list
  // of texts. Raises support::ValidationError naming the field
  // ("ConsolidationUndoResult.errors: input should be an integer").
  static ConsolidationUndoResult from_json(const support::Value& data);
};

// The IDs listed by the leftmost affected-IDs marker of `content`
// ("[affected_ids:" + at least one character other than "]" + "]"), split at
// commas, stripped of white space, empty pieces dropped, duplicates kept.
// Empty when there is no marker; "[affected_ids:]" is no marker, so a later
// one counts.
std::vector<std::string> _parse_affected_ids(std::string_view content);

// What the most recent consolidation event says, for display: a new mapping
// "event_id", "timestamp" (ISO-8601), "summary" (the content's first line),
// "affected_ids", "affected_count", "rollback_available", "conflict_ids";
// rollback is available exactly when no affected memory was updated after
// the event. None when no "consolidation" event is among the 50 episodic
// memories listed. Reads only; catches nothing (an error of the manager, or
// a naive and an aware time compared, support::TypeError, reach the caller).
// Raises std::invalid_argument for a null `manager`.
runtime::Task<std::optional<support::Value>> get_last_consolidation_summary(MemoryManager* manager);

// Takes back the most recent consolidation, memory by memory in marker order:
// gives a demoted semantic memory its importance back (0.7) and sets
// rewritten content back, both in one update_memory that drops their markers
// and counts once; deletes from the semantic collection a memory whose only
// marker says the cycle created it (a memory an earlier cycle created keeps
// that marker, so it is deleted only when nothing else was changed); skips
// memories changed after the cycle. A memory with no usable marker counts in
// `errors`; a missing one counts nowhere. A failure while
// handling one memory is logged as the warning "Consolidation undo failed
// for %s: %s", counts in `errors`, and the walk goes on. Ends with the info
// line "Consolidation undo complete: rolled_back=%d, skipped_conflict=%d,
// errors=%d"; without an event or without IDs it returns zeros and logs
// nothing. Errors before the walk (listing, finding the event) reach the
// caller; so does a null `manager` (std::invalid_argument).
runtime::Task<ConsolidationUndoResult> rollback_last_consolidation(MemoryManager* manager);

}  // namespace orvo_agent_harness::toolkits::memory::strategies
