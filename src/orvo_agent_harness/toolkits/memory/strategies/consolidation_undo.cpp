// Consolidation undo: the marker parser, the summary and the rollback.
#include "orvo_agent_harness/toolkits/memory/strategies/consolidation_undo.hpp"

#include <climits>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "orvo_agent_harness/toolkits/memory/types.hpp"
#include "support/errors.hpp"
#include "support/isotime.hpp"
#include "support/logging.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::toolkits::memory::strategies {

namespace {

// Finds the newest "consolidation" episodic event among the memories one list call returns, reads
// the memory IDs from its affected-IDs marker, and then either reports which of those memories
// changed after the event or reverses each memory's change using the undo markers in its metadata.
// find_last_event feeds both public operations, and _parse_affected_ids is the only reader of the
// marker. ConsolidationUndoResult holds the counts of one undo and converts them to and from a
// Value mapping. The event is only read, so the operations can be repeated in any order.
constexpr int EVENT_LIST_LIMIT = 50;
// Compared exactly, so case matters: an event typed "Consolidation" is never chosen.
constexpr std::string_view CONSOLIDATION_EVENT_TYPE = "consolidation";
// The group needs at least one character other than "]", so "[affected_ids:]" fails here and the
// search moves on to a later marker. Because "[" and line breaks are allowed inside, a group can
// run across a second unclosed marker.
constexpr std::string_view AFFECTED_IDS_PATTERN = R"(\[affected_ids:([^\]]+)\])";
// A fixed value set on every demoted semantic memory; the code does not read any earlier
// importance.
constexpr double RESTORED_IMPORTANCE = 0.7;

constexpr const char* KEY_CONSOLIDATION_SOURCE = "consolidation_source";
constexpr const char* KEY_CONSOLIDATED = "consolidated";
constexpr const char* KEY_CORRECTED = "corrected";
constexpr const char* KEY_PREVIOUS_CONTENT = "previous_content";

support::Logger& logger() {
  static support::Logger& log =
      support::get_logger("orvo_agent_harness.toolkits.memory.strategies.consolidation_undo");
  return log;
}

// Compiled once, on first use, and shared by every parse.
const support::Regex& affected_ids_regex() {
  static const support::Regex regex(AFFECTED_IDS_PATTERN);
  return regex;
}

// The prefix of the field errors in from_json, giving for example "ConsolidationUndoResult.errors:
// ...".
constexpr std::string_view RECORD_NAME = "ConsolidationUndoResult";

// The most recent consolidation event and the IDs its marker lists.
struct LastEvent {
  std::shared_ptr<EpisodicMemory> event;  // null: none found
  std::vector<std::string> affected_ids;
};

// Lists the episodic memories and picks the consolidation event with the
// latest created_at; among equal times the one listed first.
runtime::Task<LastEvent> find_last_event(MemoryManager* manager) {
  // Only this one call is made, so an event outside the returned 50 is never seen.
  std::vector<MemoryPtr> listed = co_await manager->list_memories(MemoryType::EPISODIC, EVENT_LIST_LIMIT);
  LastEvent last;
  for (const MemoryPtr& record : listed) {
    // A record that is not episodic casts to null and is skipped, just like an event of another
    // type.
    auto event = std::dynamic_pointer_cast<EpisodicMemory>(record);
    if (!event || event->event_type != CONSOLIDATION_EVENT_TYPE) continue;
    // The strict ">" keeps the earlier-listed event when times are equal. Comparing a naive time
    // with an aware one throws support::TypeError, which ends the search and reaches the caller.
    if (!last.event || event->created_at > last.event->created_at) last.event = std::move(event);
  }
  // Only the winning event is parsed; a winner without a marker gives an empty ID list.
  if (last.event) last.affected_ids = _parse_affected_ids(last.event->content);
  co_return last;
}

bool is_boolean_true(const support::Value& metadata, const char* key) {
  auto found = metadata.find(key);
  // Only a real boolean true counts. The text "true" or the number 1 is not a demotion marker.
  return found != metadata.end() && found->is_boolean() && found->get<bool>();
}

// The stored earlier content as text: a text unchanged, any other value in
// its printed form.
std::string previous_content(const support::Value& metadata) {
  // The caller checks that the key is present before calling, so at() finds it.
  const support::Value& stored = metadata.at(KEY_PREVIOUS_CONTENT);
  // A non-text value is printed, so the list ["x", 1] becomes the content "['x', 1]".
  return stored.is_string() ? stored.get<std::string>() : support::py_str(stored);
}

}  // namespace

// ------------------------------------------------------------------ record

support::Value ConsolidationUndoResult::to_dict() const {
  // Keys are inserted in declaration order, and that order shows in the dumped JSON.
  support::Value out = support::Value::object();
  out["rolled_back"] = rolled_back;
  out["skipped_conflict"] = skipped_conflict;
  out["errors"] = errors;
  out["conflict_ids"] = support::Value(conflict_ids);
  return out;
}

support::Value ConsolidationUndoResult::json_schema() {
  support::Value properties = support::Value::object();
  properties["rolled_back"] = {{"title", "Rolled Back"}, {"type", "integer"}, {"default", 0}};
  properties["skipped_conflict"] = {{"title", "Skipped Conflict"}, {"type", "integer"}, {"default", 0}};
  properties["errors"] = {{"title", "Errors"}, {"type", "integer"}, {"default", 0}};
  properties["conflict_ids"] = {
      {"title", "Conflict Ids"}, {"type", "array"}, {"items", {{"type", "string"}}}, {"default", support::Value::array()}};
  support::Value schema = support::Value::object();
  schema["title"] = "ConsolidationUndoResult";
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  return schema;
}

ConsolidationUndoResult ConsolidationUndoResult::from_json(const support::Value& data) {
  // Thrown before any field is read; this message names no field.
  if (!data.is_object()) throw support::ValidationError("ConsolidationUndoResult: input should be an object");
  ConsolidationUndoResult result;
  // An absent key leaves the default in place. A text ("1") or a float (1.5) fails the integer
  // check.
  const auto read_count = [&data](const char* key, int& field) {
    auto found = data.find(key);
    if (found == data.end()) return;
    if (!found->is_number_integer()) support::invalid_field(RECORD_NAME, key, "input should be an integer");
    // The value is read as long long first, so a count such as 1<<40 is caught by the range check
    // before it is narrowed to int.
    const auto count = found->get<long long>();
    if (count < INT_MIN || count > INT_MAX) support::invalid_field(RECORD_NAME, key, "input should fit in an integer");
    field = static_cast<int>(count);
  };
  read_count("rolled_back", result.rolled_back);
  read_count("skipped_conflict", result.skipped_conflict);
  read_count("errors", result.errors);
  if (auto found = data.find("conflict_ids"); found != data.end()) {
    if (!found->is_array()) support::invalid_field(RECORD_NAME, "conflict_ids", "input should be a list");
    // The index goes into the field name, so {"a", 3} fails as "conflict_ids[1]"; invalid_field
    // raises, so no partial list is returned.
    for (size_t i = 0; i < found->size(); ++i) {
      const support::Value& item = (*found)[i];
      if (!item.is_string()) {
        support::invalid_field(RECORD_NAME, "conflict_ids[" + std::to_string(i) + "]", "input should be a text");
      }
      result.conflict_ids.push_back(item.get<std::string>());
    }
  }
  return result;
}

// ------------------------------------------------------------------ parser

std::vector<std::string> _parse_affected_ids(std::string_view content) {
  std::vector<std::string> ids;
  // search returns the leftmost match. "[affected_ids: ] [affected_ids: x]" matches the first
  // marker, whose group holds only a blank, so the result is empty.
  std::optional<support::Match> marker = affected_ids_regex().search(content);
  if (!marker) return ids;
  // An owned copy, so the string_view pieces below point into a buffer that stays alive.
  const std::string listed = marker->group(1);
  size_t start = 0;
  while (true) {
    // Example: " a1 ,  b2,, c3 " splits into " a1 ", "  b2", "", " c3 "; the last piece uses npos
    // to run to the end. After stripping and dropping empties this gives a1, b2, c3.
    const size_t comma = listed.find(',', start);
    const std::string_view piece = std::string_view(listed).substr(start, comma == std::string::npos
                                                                              ? std::string::npos
                                                                              : comma - start);
    // The strip also removes Unicode spaces such as the no-break space.
    std::string id = support::py_strip(piece);
    if (!id.empty()) ids.push_back(std::move(id));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ids;
}

// ------------------------------------------------------------------ operations

runtime::Task<std::optional<support::Value>> get_last_consolidation_summary(MemoryManager* manager) {
  // A null manager throws std::invalid_argument before any await.
  require_manager(manager);
  LastEvent last = co_await find_last_event(manager);
  if (!last.event) co_return std::nullopt;
  const EpisodicMemory& event = *last.event;

  bool rollback_available = true;
  std::vector<std::string> conflict_ids;
  // Each ID is fetched in turn. A missing memory is no conflict, an equal time is no conflict, and
  // a duplicated later ID is listed twice.
  for (const std::string& memory_id : last.affected_ids) {
    MemoryPtr memory = co_await manager->get_memory(memory_id);
    if (memory && memory->updated_at > event.created_at) {
      rollback_available = false;
      conflict_ids.push_back(memory_id);
    }
  }

  support::Value summary = support::Value::object();
  summary["event_id"] = event.id;
  summary["timestamp"] = event.created_at.isoformat();
  // Without '\n', find gives npos and the whole content is kept. A "\r\n" ending leaves the "\r"
  // in the summary.
  summary["summary"] = event.content.substr(0, event.content.find('\n'));
  summary["affected_ids"] = support::Value(last.affected_ids);
  // Duplicates are counted, so this always equals the length of affected_ids.
  summary["affected_count"] = last.affected_ids.size();
  summary["rollback_available"] = rollback_available;
  summary["conflict_ids"] = support::Value(conflict_ids);
  co_return summary;
}

runtime::Task<ConsolidationUndoResult> rollback_last_consolidation(MemoryManager* manager) {
  require_manager(manager);
  ConsolidationUndoResult result;
  LastEvent last = co_await find_last_event(manager);
  // Returns before the walk, so all counts stay zero and no info line is logged.
  if (!last.event || last.affected_ids.empty()) co_return result;
  const support::DateTime event_time = last.event->created_at;

  for (const std::string& memory_id : last.affected_ids) {
    // Each ID has its own try, so a failed fetch, time comparison, update or delete counts in
    // errors and the loop goes on.
    try {
      MemoryPtr memory = co_await manager->get_memory(memory_id);
      // A missing memory counts in no field.
      if (!memory) continue;
      // Changed after the cycle: someone else's change, left alone. Equal
      // times are the cycle's own write.
      if (memory->updated_at > event_time) {
        // A conflicting ID listed twice is counted twice and appears twice in conflict_ids.
        result.skipped_conflict += 1;
        result.conflict_ids.push_back(memory_id);
        continue;
      }
      const support::Value& metadata = memory->metadata_mapping();
      // Null for episodic and procedural memories, so their demotion and creation markers are
      // ignored.
      const auto* semantic = memory->as<SemanticMemory>();

      // Every undo marker of the latest change is reversed in one write:
      // a demotion (semantic memories only) and a rewrite (every kind). The
      // creation markers may stem from an earlier cycle, so they count only
      // when the memory carries no other marker.
      MemoryUpdate update;
      // Keys are erased from this copy, which keeps the remaining keys in their order. The copy
      // becomes the new metadata only when something is reversed.
      support::Value restored = metadata;
      if (semantic != nullptr) {
        // Both keys may be set: importance is still set once to 0.7, and both keys are erased.
        for (const char* demoted_key : {KEY_CONSOLIDATED, KEY_CORRECTED}) {
          if (!is_boolean_true(metadata, demoted_key)) continue;
          update.importance = RESTORED_IMPORTANCE;
          restored.erase(demoted_key);
        }
      }
      // Presence alone counts, so an empty text restores empty content.
      if (metadata.contains(KEY_PREVIOUS_CONTENT)) {
        update.content = previous_content(metadata);
        restored.erase(KEY_PREVIOUS_CONTENT);
      }
      // Example: {"previous_content":"old","consolidated":true,"k":1} gives one update with
      // content "old", importance 0.7 and metadata {"k":1}, counted once. The continue stops a
      // memory that an earlier cycle created from also being deleted.
      if (update.importance || update.content) {
        update.metadata = std::move(restored);
        co_await manager->update_memory(memory_id, std::move(update));
        result.rolled_back += 1;
        continue;
      }

      // An empty-text source together with an empty correction_of does not count as a creation.
      const bool created = semantic != nullptr && (support::is_set(metadata, KEY_CONSOLIDATION_SOURCE) ||
                                                   (semantic->correction_of.has_value() &&
                                                    !semantic->correction_of->empty()));
      // A memory with no usable marker gets no write and counts as an error.
      if (!created) {
        result.errors += 1;
        continue;
      }
      std::vector<std::string> ids{memory_id};
      // Deletes by ID from the configured semantic collection; no metadata is written.
      co_await manager->delete_memory(manager->config().semantic_collection, std::move(ids));
      result.rolled_back += 1;
    } catch (const std::exception& e) {
      // The warning names the ID and the exception text.
      logger().warning("Consolidation undo failed for %s: %s", memory_id, e.what());
      result.errors += 1;
    }
  }

  // Reached only when the walk finishes; an exception that escapes the loop skips this line.
  logger().info("Consolidation undo complete: rolled_back=%d, skipped_conflict=%d, errors=%d", result.rolled_back,
                result.skipped_conflict, result.errors);
  co_return result;
}

}  // namespace orvo_agent_harness::toolkits::memory::strategies
