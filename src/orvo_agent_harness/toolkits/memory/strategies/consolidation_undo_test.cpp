/*
 * Runs the consolidation undo against a MemoryManager that stores records with put, records every
 * call, and can fail or block chosen operations. LogCapture collects the log output. Each
 * coroutine runs to completion on its own event loop through run. Helpers build consolidation
 * events and memories of any kind with times set relative to one fixed cycle instant, so a single
 * microsecond later already means "changed after the cycle". The cases cover the record's
 * conversions, the marker parser, event selection, the summary's conflict report, each undo rule,
 * per-ID failures, errors before the walk, a repeated undo and cancellation.
 */
#include "orvo_agent_harness/toolkits/memory/strategies/consolidation_undo.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/gather.hpp"
#include "runtime/sleep.hpp"
#include "support/errors.hpp"
#include "support/isotime.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"

namespace {

namespace mem = orvo_agent_harness::toolkits::memory;
namespace cu = mem::strategies;
using mem::MemoryManager;
using support::DateTime;
using support::Value;
using Lines = std::vector<std::string>;
using Ids = std::vector<std::string>;

// Must match the name used in the .cpp, because every captured line carries it after the level.
constexpr std::string_view kLogger = "orvo_agent_harness.toolkits.memory.strategies.consolidation_undo";

template <class T>
T run(runtime::Task<T> task) {
  // A new loop for each call, so nothing carries over between runs within one test.
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(std::move(task));
}

// 2025-03-01T10:00:00+00:00 plus `microseconds`.
DateTime cycle_time(int microseconds = 0) { return DateTime{2025, 3, 1, 10, 0, 0, microseconds, 0}; }

// Sets updated_at equal to created_at. Any event_type other than exactly "consolidation" makes the
// event invisible to both operations.
std::shared_ptr<mem::EpisodicMemory> event(const std::string& id, const std::string& content, DateTime created,
                                           const std::string& event_type = "consolidation") {
  auto out = std::make_shared<mem::EpisodicMemory>();
  out->id = id;
  out->content = content;
  out->event_type = event_type;
  out->created_at = created;
  out->updated_at = created;
  return out;
}

// Content is "content of <id>" and created_at is long before the cycle. updated_at defaults to
// exactly the cycle time, which is no conflict because only a later time counts.
template <class Kind>
std::shared_ptr<Kind> memory(const std::string& id, Value metadata, DateTime updated = cycle_time()) {
  auto out = std::make_shared<Kind>();
  out->id = id;
  out->content = "content of " + id;
  out->metadata = std::move(metadata);
  out->created_at = DateTime{2025, 1, 1, 0, 0, 0, 0, 0};
  out->updated_at = updated;
  return out;
}

// Rebuilds the final log line the way the capture renders it: level, logger name, then the
// message.
std::string info_line(int rolled_back, int skipped_conflict, int errors) {
  return "INFO " + std::string(kLogger) + ": Consolidation undo complete: rolled_back=" + std::to_string(rolled_back) +
         ", skipped_conflict=" + std::to_string(skipped_conflict) + ", errors=" + std::to_string(errors);
}

// Every write the undo made, as "operation args-json".
Lines writes(const MemoryManager& manager) {
  // Keeps only update and delete calls, dumped as JSON so the key order of arguments and metadata
  // is checked too.
  Lines out;
  for (const auto& call : manager.calls) {
    if (call.operation == "update_memory" || call.operation == "delete_memory") {
      out.push_back(call.operation + " " + support::dump_json(call.args));
    }
  }
  return out;
}

// ------------------------------------------------------------ record

TEST(ConsolidationUndoResult, DefaultsSchemaAndMapping) {
  // The exact JSON pins both the defaults and the key order.
  EXPECT_EQ(support::dump_json(cu::ConsolidationUndoResult{}.to_dict()),
            "{\"rolled_back\": 0, \"skipped_conflict\": 0, \"errors\": 0, \"conflict_ids\": []}");
  EXPECT_EQ(support::dump_json(cu::ConsolidationUndoResult::json_schema()),
            "{\"title\": \"ConsolidationUndoResult\", \"type\": \"object\", \"properties\": {\"rolled_back\": "
            "{\"title\": \"Rolled Back\", \"type\": \"integer\", \"default\": 0}, \"skipped_conflict\": {\"title\": "
            "\"Skipped Conflict\", \"type\": \"integer\", \"default\": 0}, \"errors\": {\"title\": \"Errors\", "
            "\"type\": \"integer\", \"default\": 0}, \"conflict_ids\": {\"title\": \"Conflict Ids\", \"type\": "
            "\"array\", \"items\": {\"type\": \"string\"}, \"default\": []}}}");
}

TEST(ConsolidationUndoResult, FromJsonChecksTypes) {
  // Only two keys are given; the other counts keep their zero defaults.
  const auto read = cu::ConsolidationUndoResult::from_json(Value{{"errors", 2}, {"conflict_ids", {"x", "y"}}});
  EXPECT_EQ(support::dump_json(read.to_dict()),
            "{\"rolled_back\": 0, \"skipped_conflict\": 0, \"errors\": 2, \"conflict_ids\": [\"x\", \"y\"]}");
  struct Case {
    const char* name;
    Value data;
    const char* error;
  };
  // Each case triggers one failure; the message names the field and, for list items, the index.
  const Case cases[] = {
      {"not a mapping", Value::array(), "ConsolidationUndoResult: input should be an object"},
      {"count as text", Value{{"errors", "1"}}, "ConsolidationUndoResult.errors: input should be an integer"},
      {"count as float", Value{{"rolled_back", 1.5}}, "ConsolidationUndoResult.rolled_back: input should be an integer"},
      {"count too large", Value{{"skipped_conflict", 1LL << 40}},
       "ConsolidationUndoResult.skipped_conflict: input should fit in an integer"},
      {"ids not a list", Value{{"conflict_ids", "a"}}, "ConsolidationUndoResult.conflict_ids: input should be a list"},
      {"id not a text", Value{{"conflict_ids", {"a", 3}}},
       "ConsolidationUndoResult.conflict_ids[1]: input should be a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      cu::ConsolidationUndoResult::from_json(c.data);
      // Reached only if from_json did not throw.
      ADD_FAILURE() << "no error";
    } catch (const support::ValidationError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// ------------------------------------------------------------ marker

TEST(ParseAffectedIds, LeftmostMarkerSplitTrimmedWithoutEmptyPieces) {
  struct Case {
    const char* name;
    std::string content;
    Ids ids;
  };
  // "[^\]]+" explains the tricky cases. A blank counts as content, a "[" inside is accepted, and a
  // marker with no "]" at all never matches.
  const Case cases[] = {
      {"no marker", "Merged 3 memories", {}},
      {"blanks and an empty entry", "Merged 3\n[affected_ids: a1 ,  b2,, c3 ]", {"a1", "b2", "c3"}},
      {"nothing inside", "Merged\n[affected_ids:]", {}},
      {"only blanks and commas", "[affected_ids: , ,\t]", {}},
      {"a blank marker is the leftmost match: a later one is ignored", "[affected_ids: ] [affected_ids: x]", {}},
      {"no closing bracket before the next marker", "[affected_ids: a [affected_ids: b]", {"a [affected_ids: b"}},
      {"an empty marker is no marker: the next one counts", "[affected_ids:] later [affected_ids: x]", {"x"}},
      {"leftmost marker only", "[affected_ids: a][affected_ids: b]", {"a"}},
      {"line breaks around ids", "[affected_ids:\n  a,\r\n  b\n]", {"a", "b"}},
      {"duplicates stay", "[affected_ids: a, b, a]", {"a", "b", "a"}},
      {"case-sensitive", "[AFFECTED_IDS: a]", {}},
      {"unclosed", "[affected_ids: a, b", {}},
      {"Unicode white space trimmed", "[affected_ids:\u00a0a\u3000,\u2003b]", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cu::_parse_affected_ids(c.content), c.ids);
  }
}

// ------------------------------------------------------------ no event

TEST(ConsolidationUndo, WithoutAnEventSummaryIsNoneAndUndoDoesNothing) {
  // Neither event has the exact type "consolidation": one is "pattern_mining" and the other has a
  // capital letter.
  MemoryManager manager;
  manager.put(event("e1", "Mined\n[affected_ids: s1]", cycle_time(), "pattern_mining"));
  manager.put(event("e2", "x [affected_ids: s1]", cycle_time(), "Consolidation"));
  manager.put(memory<mem::SemanticMemory>("s1", Value{{"consolidated", true}}));
  support::LogCapture capture;
  EXPECT_EQ(run(cu::get_last_consolidation_summary(&manager)), std::nullopt);
  const auto result = run(cu::rollback_last_consolidation(&manager));
  EXPECT_EQ(support::dump_json(result.to_dict()),
            "{\"rolled_back\": 0, \"skipped_conflict\": 0, \"errors\": 0, \"conflict_ids\": []}");
  // The early return leaves the counts at zero with no log line, no write and no fetch.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(writes(manager).empty());
  // Both calls list with the episodic type and the limit of 50.
  EXPECT_EQ(manager.calls_of("list_memories")[0].args, (Value{{"memory_type", "episodic"}, {"limit", 50}}));
  EXPECT_TRUE(manager.calls_of("get_memory").empty());
}

TEST(ConsolidationUndo, EventWithoutIdsGivesAnEmptyAvailableSummaryAndNoUndo) {
  // Three ways an event can yield no IDs. The summary still exists and reports rollback available,
  // and the undo returns before its walk.
  for (const std::string content : {"Merged nothing", "Merged nothing\n[affected_ids:]", "x [affected_ids: ,, ]"}) {
    SCOPED_TRACE(content);
    MemoryManager manager;
    manager.put(event("ev", content, cycle_time()));
    support::LogCapture capture;
    const auto summary = run(cu::get_last_consolidation_summary(&manager));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ((*summary)["affected_ids"], Value::array());
    EXPECT_EQ((*summary)["affected_count"], Value(0));
    EXPECT_EQ((*summary)["rollback_available"], Value(true));
    EXPECT_EQ((*summary)["conflict_ids"], Value::array());
    const auto result = run(cu::rollback_last_consolidation(&manager));
    // All counts are zero because the undo returns early, so nothing is logged.
    EXPECT_EQ(result.rolled_back + result.skipped_conflict + result.errors, 0);
    EXPECT_TRUE(capture.records().empty());
  }
}

// ------------------------------------------------------------ summary

TEST(ConsolidationSummary, ReportsTheEventAndTheConflicts) {
  MemoryManager manager;
  // The event is at +250000 µs. "same" has an equal time, so it is no conflict. "later" is 1 µs
  // after and is listed twice, so it is a conflict twice. "missing" is absent and counts nowhere.
  manager.put(event("ev-9", "Merged 2, corrected 1\r\n[affected_ids:  same , later,missing,, later ]",
                    cycle_time(250000)));
  manager.put(memory<mem::SemanticMemory>("same", Value::object(), cycle_time(250000)));
  manager.put(memory<mem::ProceduralMemory>("later", Value::object(), cycle_time(250001)));
  const auto summary = run(cu::get_last_consolidation_summary(&manager));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(support::dump_json(*summary),
            "{\"event_id\": \"ev-9\", \"timestamp\": \"2025-03-01T10:00:00.250000+00:00\", \"summary\": \"Merged 2, "
            "corrected 1\\r\", \"affected_ids\": [\"same\", \"later\", \"missing\", \"later\"], \"affected_count\": 4, "
            "\"rollback_available\": false, \"conflict_ids\": [\"later\", \"later\"]}");
  // The summary only reads.
  EXPECT_TRUE(writes(manager).empty());
}

TEST(ConsolidationSummary, NaiveTimeAndWholeContentWithoutLineFeed) {
  MemoryManager manager;
  // A naive event time is printed without an offset. With no line feed, the whole content becomes
  // the summary.
  manager.put(event("ev", "Merged 1 [affected_ids: gone]", DateTime{2025, 3, 1, 9, 5, 7, 0, std::nullopt}));
  const auto summary = run(cu::get_last_consolidation_summary(&manager));
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ((*summary)["timestamp"], Value("2025-03-01T09:05:07"));
  EXPECT_EQ((*summary)["summary"], Value("Merged 1 [affected_ids: gone]"));
  // The only affected ID does not exist, so nothing blocks the rollback.
  EXPECT_EQ((*summary)["rollback_available"], Value(true));  // a missing memory is no conflict
}

TEST(ConsolidationSummary, LatestEventWinsAndTiesGoToTheFirstListed) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, DateTime>> events;
    const char* chosen;
  };
  // Equal times keep the first listed event, because the comparison is a strict "greater than".
  const Case cases[] = {
      {"later listed last", {{"old", cycle_time()}, {"new", cycle_time(1)}}, "new"},
      {"later listed first", {{"new", cycle_time(1)}, {"old", cycle_time()}}, "new"},
      {"equal times", {{"first", cycle_time()}, {"second", cycle_time()}}, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryManager manager;
    // Each event's marker names "<id>-m", so affected_ids shows which event was chosen.
    for (const auto& [id, created] : c.events) manager.put(event(id, id + " [affected_ids: " + id + "-m]", created));
    const auto summary = run(cu::get_last_consolidation_summary(&manager));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ((*summary)["event_id"], Value(c.chosen));
    EXPECT_EQ((*summary)["affected_ids"], (Value{std::string(c.chosen) + "-m"}));
  }
}

// An aware event and a naive memory time cannot be compared; the summary catches nothing, so
// TypeError reaches the caller.
TEST(ConsolidationSummary, TimesThatCannotBeComparedEndTheCall) {
  MemoryManager manager;
  manager.put(event("ev", "x [affected_ids: naive]", cycle_time()));
  manager.put(memory<mem::SemanticMemory>("naive", Value::object(), DateTime{2025, 3, 1, 11, 0, 0, 0, std::nullopt}));
  EXPECT_THROW(run(cu::get_last_consolidation_summary(&manager)), support::TypeError);
}

// ------------------------------------------------------------ undo rules

TEST(ConsolidationUndo, LatestChangesAreUndoneInOneWriteAndOnlyACreationAloneDeletes) {
  struct Case {
    const char* name;
    mem::MemoryPtr record;
    Lines writes;
    int rolled_back;
    int errors;
  };
  auto corrected_by = memory<mem::SemanticMemory>("m", Value{{"note", "x"}});
  corrected_by->correction_of = "old-fact";
  // An empty-text source and an empty correction_of both fail the creation test, so this case
  // expects one error and no write.
  auto empty_correction = memory<mem::SemanticMemory>("m", Value{{"consolidation_source", ""}});
  empty_correction->correction_of = "";
  auto rewritten_correction = memory<mem::SemanticMemory>("m", Value{{"previous_content", "was"}});
  rewritten_correction->correction_of = "old-fact";
  // "semantic_memories" is the semantic collection named by this manager's config.
  const std::string delete_m = "delete_memory {\"collection\": \"semantic_memories\", \"memory_ids\": [\"m\"]}";
  // Each case stores one memory "m" updated exactly at the cycle time. An update lists importance
  // only for a demotion and content only for a rewrite.
  const Case cases[] = {
      {"merge result: deleted", memory<mem::SemanticMemory>("m", Value{{"consolidation_source", {"a", "b"}}}),
       {delete_m}, 1, 0},
      {"correction: deleted", corrected_by, {delete_m}, 1, 0},
      {"empty source and correction: no marker", empty_correction, {}, 0, 1},
      {"demoted merge source: importance back, key gone, order kept",
       memory<mem::SemanticMemory>("m", Value{{"a", 1}, {"consolidated", true}, {"b", 2}}),
       {"update_memory {\"memory_id\": \"m\", \"importance\": 0.7, \"metadata\": {\"a\": 1, \"b\": 2}}"}, 1, 0},
      {"demoted by a correction",
       memory<mem::SemanticMemory>("m", Value{{"corrected", true}}),
       {"update_memory {\"memory_id\": \"m\", \"importance\": 0.7, \"metadata\": {}}"}, 1, 0},
      {"consolidated as text is no marker", memory<mem::SemanticMemory>("m", Value{{"consolidated", "true"}}), {}, 0, 1},
      {"consolidated as 1 is no marker", memory<mem::SemanticMemory>("m", Value{{"corrected", 1}}), {}, 0, 1},
      {"demoted and rewritten: both undone in one write",
       memory<mem::SemanticMemory>("m", Value{{"previous_content", "old"}, {"consolidated", true}, {"k", 1}}),
       {"update_memory {\"memory_id\": \"m\", \"content\": \"old\", \"importance\": 0.7, \"metadata\": {\"k\": 1}}"},
       1, 0},
      {"demoted by a merge and by a correction: both keys go",
       memory<mem::SemanticMemory>("m", Value{{"corrected", true}, {"consolidated", true}}),
       {"update_memory {\"memory_id\": \"m\", \"importance\": 0.7, \"metadata\": {}}"}, 1, 0},
      {"merged by an earlier cycle, demoted by this one: importance back, not deleted",
       memory<mem::SemanticMemory>("m", Value{{"consolidation_source", true}, {"consolidated", true}}),
       {"update_memory {\"memory_id\": \"m\", \"importance\": 0.7, \"metadata\": {\"consolidation_source\": true}}"},
       1, 0},
      {"earlier correction rewritten by this cycle: content back, not deleted", rewritten_correction,
       {"update_memory {\"memory_id\": \"m\", \"content\": \"was\", \"metadata\": {}}"}, 1, 0},
      {"episodic demoted and rewritten: only the content rule",
       memory<mem::EpisodicMemory>("m", Value{{"consolidated", true}, {"previous_content", "was"}}),
       {"update_memory {\"memory_id\": \"m\", \"content\": \"was\", \"metadata\": {\"consolidated\": true}}"}, 1,
       0},
      {"semantic rewrite", memory<mem::SemanticMemory>("m", Value{{"previous_content", "was"}, {"z", 0}}),
       {"update_memory {\"memory_id\": \"m\", \"content\": \"was\", \"metadata\": {\"z\": 0}}"}, 1, 0},
      {"episodic rewrite", memory<mem::EpisodicMemory>("m", Value{{"previous_content", "was"}}),
       {"update_memory {\"memory_id\": \"m\", \"content\": \"was\", \"metadata\": {}}"}, 1, 0},
      {"procedural rewrite with an empty earlier text",
       memory<mem::ProceduralMemory>("m", Value{{"previous_content", ""}}),
       {"update_memory {\"memory_id\": \"m\", \"content\": \"\", \"metadata\": {}}"}, 1, 0},
      {"a non-text earlier content in its printed form",
       memory<mem::ProceduralMemory>("m", Value{{"previous_content", {"x", 1}}}),
       {"update_memory {\"memory_id\": \"m\", \"content\": \"['x', 1]\", \"metadata\": {}}"}, 1, 0},
      {"procedural demotion marker is not honoured",
       memory<mem::ProceduralMemory>("m", Value{{"consolidated", true}}), {}, 0, 1},
      {"episodic merge marker is not honoured",
       memory<mem::EpisodicMemory>("m", Value{{"consolidation_source", true}}), {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryManager manager;
    // The event lists only "m", so each case exercises exactly one rule.
    manager.put(event("ev", "Cycle\n[affected_ids: m]", cycle_time()));
    manager.put(c.record);
    support::LogCapture capture;
    const auto result = run(cu::rollback_last_consolidation(&manager));
    EXPECT_EQ(writes(manager), c.writes);
    EXPECT_EQ(result.rolled_back, c.rolled_back);
    EXPECT_EQ(result.errors, c.errors);
    // Exactly one log line and no warning, since no case fails an operation.
    EXPECT_EQ(capture.lines(), (Lines{info_line(c.rolled_back, 0, c.errors)}));
  }
}

TEST(ConsolidationUndo, ChangedAfterTheCycleIsSkippedEqualTimeIsUndone) {
  MemoryManager manager;
  // "equal" is undone, "later" is skipped once for each of its two listings, and "missing" counts
  // nowhere: the result is 1, 2, 0.
  manager.put(event("ev", "Cycle\n[affected_ids: equal, later, missing, later]", cycle_time()));
  manager.put(memory<mem::SemanticMemory>("equal", Value{{"consolidated", true}}, cycle_time()));
  manager.put(memory<mem::SemanticMemory>("later", Value{{"consolidated", true}}, cycle_time(1)));
  support::LogCapture capture;
  const auto result = run(cu::rollback_last_consolidation(&manager));
  EXPECT_EQ(support::dump_json(result.to_dict()),
            "{\"rolled_back\": 1, \"skipped_conflict\": 2, \"errors\": 0, \"conflict_ids\": [\"later\", \"later\"]}");
  // Only the equal-time memory is written, with its marker removed.
  EXPECT_EQ(writes(manager),
            (Lines{"update_memory {\"memory_id\": \"equal\", \"importance\": 0.7, \"metadata\": {}}"}));
  EXPECT_EQ(capture.lines(), (Lines{info_line(1, 2, 0)}));
}

TEST(ConsolidationUndo, FailureOfOneIdIsLoggedCountedAndTheWalkGoesOn) {
  MemoryManager manager;
  // "a" fails on the update, and "naive" fails when its naive time is compared with the aware
  // event time. "b" is still updated afterwards.
  manager.put(event("ev", "Cycle\n[affected_ids: a, naive, b]", cycle_time()));
  manager.put(memory<mem::SemanticMemory>("a", Value{{"corrected", true}}));
  manager.put(memory<mem::SemanticMemory>("naive", Value{{"corrected", true}}, DateTime{2025, 3, 1, 9, 0, 0, 0, {}}));
  manager.put(memory<mem::SemanticMemory>("b", Value{{"corrected", true}}));
  // Judging by b's successful update and the count below, only the first update_memory call fails
  // here.
  manager.fail("update_memory", std::make_exception_ptr(std::runtime_error("write conflict")));
  support::LogCapture capture;
  const auto result = run(cu::rollback_last_consolidation(&manager));
  EXPECT_EQ(result.rolled_back, 1);
  EXPECT_EQ(result.errors, 2);
  EXPECT_EQ(capture.lines(),
            (Lines{"WARNING " + std::string(kLogger) + ": Consolidation undo failed for a: write conflict",
                   "WARNING " + std::string(kLogger) +
                       ": Consolidation undo failed for naive: can't compare offset-naive and offset-aware datetimes",
                   info_line(1, 0, 2)}));
  // Two update calls: a's failed one and b's. The "naive" memory fails before any update is
  // attempted.
  EXPECT_EQ(manager.calls_of("update_memory").size(), 2u);
  EXPECT_EQ(manager.peek("b")->importance, 0.7);
}

TEST(ConsolidationUndo, ErrorsBeforeTheWalkReachTheCaller) {
  MemoryManager manager;
  // Listing fails, so both operations throw before the per-ID guard and log nothing.
  manager.fail("list_memories", std::make_exception_ptr(std::runtime_error("store down")), 0, -1);
  support::LogCapture capture;
  EXPECT_THROW(run(cu::rollback_last_consolidation(&manager)), std::runtime_error);
  EXPECT_THROW(run(cu::get_last_consolidation_summary(&manager)), std::runtime_error);
  EXPECT_TRUE(capture.records().empty());
  // Events whose times cannot be compared: finding the latest fails.
  MemoryManager mixed;
  // Comparing the two event times in the search throws, so no memory is fetched.
  mixed.put(event("aware", "x [affected_ids: a]", cycle_time()));
  mixed.put(event("naive", "y [affected_ids: a]", DateTime{2025, 3, 1, 11, 0, 0, 0, std::nullopt}));
  EXPECT_THROW(run(cu::rollback_last_consolidation(&mixed)), support::TypeError);
  EXPECT_THROW(run(cu::get_last_consolidation_summary(&mixed)), support::TypeError);
  EXPECT_TRUE(mixed.calls_of("get_memory").empty());
  EXPECT_TRUE(capture.records().empty());
  // A null manager is rejected by both operations.
  EXPECT_THROW(run(cu::rollback_last_consolidation(nullptr)), std::invalid_argument);
  EXPECT_THROW(run(cu::get_last_consolidation_summary(nullptr)), std::invalid_argument);
}

// The event is not consumed: a second undo meets what the first one left.
TEST(ConsolidationUndo, SecondUndoWorksOnTheSameEvent) {
  // Covers both cases: writes that leave updated_at as it was, and writes that move it past the
  // event time.
  for (const bool touch : {false, true}) {
    SCOPED_TRACE(touch ? "writes move updated_at" : "writes keep updated_at");
    MemoryManager manager;
    manager.touch_on_update = touch;
    manager.put(event("ev", "Cycle\n[affected_ids: merged, source]", cycle_time()));
    manager.put(memory<mem::SemanticMemory>("merged", Value{{"consolidation_source", true}}));
    manager.put(memory<mem::SemanticMemory>("source", Value{{"consolidated", true}}));
    // The first undo deletes "merged" and gives "source" its importance back while erasing its
    // marker.
    const auto first = run(cu::rollback_last_consolidation(&manager));
    EXPECT_EQ(first.rolled_back, 2);
    EXPECT_EQ(manager.peek("merged"), nullptr);

    // "merged" is now missing and counts nowhere. "source" has no marker left, so it counts as an
    // error, unless its update moved updated_at, in which case it counts as a conflict.
    const auto second = run(cu::rollback_last_consolidation(&manager));
    EXPECT_EQ(second.rolled_back, 0);
    EXPECT_EQ(second.errors, touch ? 0 : 1);
    EXPECT_EQ(second.skipped_conflict, touch ? 1 : 0);
    // The event was never consumed, so the summary still finds it.
    const auto summary = run(cu::get_last_consolidation_summary(&manager));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ((*summary)["event_id"], Value("ev"));
  }
}

// Spawns the undo, lets it block in the manager, cancels it; gives whether
// it ended cancelled.
runtime::Task<bool> cancel_undo(MemoryManager* manager) {
  // Spawned so the undo can be cancelled while it waits in the blocked manager call.
  runtime::TaskHandle<cu::ConsolidationUndoResult> undoing = runtime::spawn(cu::rollback_last_consolidation(manager));
  // Gives the undo time to reach a's update_memory, which blocks.
  co_await runtime::sleep(1.0);
  undoing.cancel();
  std::vector<runtime::TaskHandle<cu::ConsolidationUndoResult>> handles{undoing};
  // gather_settled reports the outcome, including cancellation, without rethrowing it.
  auto outcomes = co_await runtime::gather_settled(std::move(handles));
  co_return outcomes.front().cancelled;
}

TEST(ConsolidationUndo, CancellationPassesThroughTheGuardWithoutTheFinalLine) {
  MemoryManager manager;
  manager.put(event("ev", "Cycle\n[affected_ids: a, b]", cycle_time()));
  manager.put(memory<mem::SemanticMemory>("a", Value{{"corrected", true}}));
  manager.put(memory<mem::SemanticMemory>("b", Value{{"corrected", true}}));
  // The event is never set, so the first update_memory waits until it is cancelled.
  manager.block("update_memory", std::make_shared<runtime::Event>());
  support::LogCapture capture;
  EXPECT_TRUE(run(cancel_undo(&manager)));
  // No warning and no final info line: the cancellation is not counted by the per-ID catch and
  // ends the walk.
  EXPECT_TRUE(capture.records().empty());
  // Only "a" was fetched before the cancellation; "b" was never reached.
  EXPECT_EQ(manager.calls_of("get_memory").size(), 1u);
}

}  // namespace
