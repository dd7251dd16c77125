/*
 * Tests for the consolidator adapter and its result record, each run on an event loop with a
 * paused clock so that the expected cycle times come out as exact seconds. The tests set up the
 * base MemoryManager through its script_maintenance, fail and block hooks and read back its
 * recorded calls. TimedManager also notes when each cycle began. Small coroutines run start,
 * sleeps and stop in a single task to fix the timeline, and log captures check the exact text of
 * each line.
 */
#include "orvo_agent_harness/toolkits/memory/cognitive/consolidator.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/event.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/gather.hpp"
#include "runtime/sleep.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"

namespace {

namespace mem = orvo_agent_harness::toolkits::memory;
namespace cog = mem::cognitive;
using cog::CognitiveConsolidator;
using cog::ConsolidationResult;
using mem::MaintenanceReport;
using support::Value;
using Lines = std::vector<std::string>;

// The logger the consolidator writes to; capture.messages filters by it, and checks of whole lines
// put the level and this name in front of each message.
constexpr std::string_view kLogger = "orvo_agent_harness.toolkits.memory.cognitive.consolidator";

// Runs one task to its end on a new loop with the paused clock; every call makes its own loop.
template <class T>
T run(runtime::Task<T> task) {
  runtime::EventLoop loop(runtime::Clock::paused);
  return loop.run_until_complete(std::move(task));
}

// A manager that notes the loop time of every maintenance cycle, relative to
// a start mark the test sets.
class TimedManager : public mem::MemoryManager {
 public:
  // Set to monotonic() by the helper coroutines just before start, so that cycle_times reads as
  // seconds since start, for example 3600.0 for the first cycle at the default interval.
  double origin = 0.0;
  std::vector<double> cycle_times;
  // The time is noted before the base call, so a cycle that the base makes fail still appears in
  // cycle_times, and the base still applies the scripted reports, failures and call records.
  runtime::Task<MaintenanceReport> run_maintenance_cycle(bool force) override {
    cycle_times.push_back(runtime::monotonic() - origin);
    return MemoryManager::run_maintenance_cycle(force);
  }
};

// The arguments come in the same order as the adapter's log line: merged, corrected, updated,
// forgotten, archived. Every other field keeps its default.
MaintenanceReport report(int merged, int corrected, int updated, int forgotten, int archived) {
  MaintenanceReport out;
  out.consolidation_merged = merged;
  out.consolidation_corrected = corrected;
  out.consolidation_updated = updated;
  out.forgotten_count = forgotten;
  out.archived_count = archived;
  return out;
}

// The expected log line; skipped is passed as the text "True" or "False" because that is how the
// consolidator's line prints the flag.
std::string adapter_line(int n, int merged, int corrected, int updated, int forgotten, int archived,
                         const char* skipped) {
  return "[Maintenance Adapter #" + std::to_string(n) + "] merged=" + std::to_string(merged) +
         " corrected=" + std::to_string(corrected) + " updated=" + std::to_string(updated) +
         " forgotten=" + std::to_string(forgotten) + " archived=" + std::to_string(archived) + " skipped=" + skipped;
}

// ------------------------------------------------------------ the record

TEST(ConsolidationResult, DefaultMappingHasFourteenKeysInOrderAndSucceeds) {
  // Comparing the exact text also checks the key order (declaration order) and that success is
  // true when nothing is set.
  EXPECT_EQ(support::dump_json(ConsolidationResult{}.to_dict()),
            "{\"profiles_updated\": 0, \"semantics_created\": 0, \"memories_merged\": 0, \"noise_removed\": 0, "
            "\"candidates_processed\": 0, \"corrected\": 0, \"updated\": 0, \"archived\": 0, \"duration_ms\": 0.0, "
            "\"skipped\": false, \"skip_reason\": \"\", \"insights\": [], \"errors\": [], \"success\": true}");
}

TEST(ConsolidationResult, BuildsPositionallyAndByName) {
  // to_dict recomputes nothing: candidates_processed stays 5 here, though 6+7 would be 13. Success
  // is false because skipped is true and errors is not empty.
  ConsolidationResult positional{1, 2, 3, 4, 5, 6, 7, 8, 9.5, true, "why", {"i"}, {"e"}};
  EXPECT_EQ(support::dump_json(positional.to_dict()),
            "{\"profiles_updated\": 1, \"semantics_created\": 2, \"memories_merged\": 3, \"noise_removed\": 4, "
            "\"candidates_processed\": 5, \"corrected\": 6, \"updated\": 7, \"archived\": 8, \"duration_ms\": 9.5, "
            "\"skipped\": true, \"skip_reason\": \"why\", \"insights\": [\"i\"], \"errors\": [\"e\"], "
            "\"success\": false}");
  // Designated initializers must follow declaration order, so memories_merged has to come before
  // archived.
  ConsolidationResult named{.memories_merged = 2, .archived = 1};
  EXPECT_EQ(named.memories_merged, 2);
  EXPECT_EQ(named.archived, 1);
  EXPECT_TRUE(named.errors.empty());
}

TEST(ConsolidationResult, SuccessNeedsNoErrorsAndNoSkip) {
  struct Case {
    const char* name;
    bool skipped;
    std::vector<std::string> errors;
    bool success;
  };
  // All four combinations of the skip flag and errors; only the clean case gives success.
  const Case cases[] = {
      {"clean", false, {}, true},
      {"skipped without an error entry", true, {}, false},
      {"an error", false, {"boom"}, false},
      {"both", true, {"boom"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsolidationResult result;
    result.skipped = c.skipped;
    result.errors = c.errors;
    EXPECT_EQ(result.to_dict()["success"], Value(c.success));
  }
}

TEST(ConsolidationResult, MappingListsAreCopies) {
  ConsolidationResult result;
  result.insights = {"a"};
  // Pushing onto the mapping's lists must leave the record's own vectors untouched.
  Value mapping = result.to_dict();
  mapping["insights"].push_back("b");
  mapping["errors"].push_back("e");
  EXPECT_EQ(result.insights, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(result.errors.empty());
}

// ------------------------------------------------------------ run_consolidation

TEST(RunConsolidation, MapsTheReportAndForcesTheCycle) {
  mem::MemoryManager manager;
  // Traced: candidates_processed = merged 2 + corrected 1 + updated 3 = 6, noise_removed takes
  // forgotten 4, and profiles_updated and semantics_created stay 0 because nothing in the report
  // maps to them.
  MaintenanceReport scripted = report(2, 1, 3, 4, 5);
  scripted.duration_ms = 12.5;
  scripted.insights = {"users like tea", "second"};
  manager.script_maintenance(scripted);
  CognitiveConsolidator consolidator(manager);

  ConsolidationResult result = run(consolidator.run_consolidation());

  EXPECT_EQ(support::dump_json(result.to_dict()),
            "{\"profiles_updated\": 0, \"semantics_created\": 0, \"memories_merged\": 2, \"noise_removed\": 4, "
            "\"candidates_processed\": 6, \"corrected\": 1, \"updated\": 3, \"archived\": 5, \"duration_ms\": 12.5, "
            "\"skipped\": false, \"skip_reason\": \"\", \"insights\": [\"users like tea\", \"second\"], "
            "\"errors\": [], \"success\": true}");
  ASSERT_EQ(manager.calls.size(), 1u);
  EXPECT_EQ(manager.calls[0].operation, "run_maintenance_cycle");
  // The cycle is requested with force set to true.
  EXPECT_EQ(manager.calls[0].args, (Value{{"force", true}}));
  EXPECT_EQ(consolidator.consolidation_count(), 0);  // only the loop counts
}

TEST(RunConsolidation, ErrorEntriesFromSkipAndConsolidationErrors) {
  struct Case {
    const char* name;
    bool skipped;
    std::string skip_reason;
    Value consolidation_errors;
    Lines errors;
  };
  // The skip entry needs both the flag and a non-empty reason. Any consolidation_errors value
  // becomes a single entry, after the skip entry: a list is printed in Python form with brackets
  // and quotes, text is printed as it is, and an empty list or empty text adds nothing.
  const Case cases[] = {
      {"skipped without a reason: no entry", true, "", Value::array(), {}},
      {"a reason without the skip flag: no entry", false, "cool-down", Value::array(), {}},
      {"skipped with a reason", true, "cool-down", Value::array(), {"maintenance skipped: cool-down"}},
      {"skip first, then the errors",
       true,
       "cool-down",
       Value{"e1"},
       {"maintenance skipped: cool-down", "maintenance consolidation errors: ['e1']"}},
      {"one entry for many errors",
       false,
       "",
       Value{"merge failed", "llm timeout", "x"},
       {"maintenance consolidation errors: ['merge failed', 'llm timeout', 'x']"}},
      {"a text value as it is", false, "", Value("disk full"), {"maintenance consolidation errors: disk full"}},
      {"an empty text counts as none", false, "", Value(""), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mem::MemoryManager manager;
    MaintenanceReport scripted;
    scripted.skipped = c.skipped;
    scripted.skip_reason = c.skip_reason;
    scripted.consolidation_errors = c.consolidation_errors;
    manager.script_maintenance(scripted);
    CognitiveConsolidator consolidator(manager);
    ConsolidationResult result = run(consolidator.run_consolidation());
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.skipped, c.skipped);
    EXPECT_EQ(result.skip_reason, c.skip_reason);
  }
}

// The manager's exception is not wrapped: the same type and message reach the caller of run.
TEST(RunConsolidation, CycleFailureReachesTheCaller) {
  mem::MemoryManager manager;
  manager.fail("run_maintenance_cycle", std::make_exception_ptr(std::runtime_error("store down")));
  CognitiveConsolidator consolidator(manager);
  EXPECT_THROW(
      {
        try {
          run(consolidator.run_consolidation());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "store down");
          throw;
        }
      },
      std::runtime_error);
}

// ------------------------------------------------------------ start and stop

TEST(CognitiveConsolidator, ConstructionStoresArgumentsAndStartsNothing) {
  mem::MemoryManager manager;
  CognitiveConsolidator defaults(manager);
  EXPECT_EQ(defaults.memory_manager, &manager);
  EXPECT_EQ(defaults.consolidation_interval, 3600.0);
  EXPECT_EQ(defaults.min_candidates, 0);
  EXPECT_EQ(defaults.max_batch_size, 0);
  EXPECT_FALSE(defaults.is_running());
  EXPECT_FALSE(defaults.task().has_value());
  EXPECT_EQ(defaults.consolidation_count(), 0);
  // The two unused numbers are still stored. The empty call list shows that construction does not
  // touch the manager.
  CognitiveConsolidator given(manager, 60.0, 3, 20);
  EXPECT_EQ(given.consolidation_interval, 60.0);
  EXPECT_EQ(given.min_candidates, 3);
  EXPECT_EQ(given.max_batch_size, 20);
  EXPECT_TRUE(manager.calls.empty());
}

// The message prints the value in Python float form, so 0.0, nan and inf appear as they would
// there.
TEST(CognitiveConsolidator, IntervalThatIsNotAPositiveFiniteNumberIsRejected) {
  mem::MemoryManager manager;
  const struct {
    double interval;
    const char* shown;
  } cases[] = {
      {0.0, "0.0"},
      {-5.0, "-5.0"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    try {
      CognitiveConsolidator consolidator(manager, c.interval);
      ADD_FAILURE() << "accepted " << c.shown;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("consolidation_interval must be a positive finite number of seconds, got ") + c.shown);
    }
  }
  // Any positive finite value is accepted, however small.
  EXPECT_EQ(CognitiveConsolidator(manager, 1e-9).consolidation_interval, 1e-9);
  EXPECT_TRUE(manager.calls.empty());
}

TEST(CognitiveConsolidator, StopBeforeStartOnlyLogsStopped) {
  mem::MemoryManager manager;
  CognitiveConsolidator consolidator(manager);
  support::LogCapture capture;
  // With no task kept, stop only clears the flag and logs.
  run(consolidator.stop());
  EXPECT_EQ(capture.lines(), (Lines{"INFO " + std::string(kLogger) + ": CognitiveConsolidator stopped"}));
  EXPECT_FALSE(consolidator.is_running());
  EXPECT_TRUE(manager.calls.empty());
}

runtime::Task<void> start_twice_then_stop(CognitiveConsolidator* consolidator, bool* same_task) {
  co_await consolidator->start();
  // The first task's handle is kept so that it can be compared after the second start.
  runtime::TaskHandle<void> first = *consolidator->task();
  co_await consolidator->start();
  *same_task = consolidator->task()->state() == first.state() && !first.done();
  co_await consolidator->stop();
}

TEST(CognitiveConsolidator, SecondStartWarnsAndKeepsTheOneTask) {
  mem::MemoryManager manager;
  CognitiveConsolidator consolidator(manager);
  support::LogCapture capture;
  bool same_task = false;
  run(start_twice_then_stop(&consolidator, &same_task));
  EXPECT_TRUE(same_task);
  // The interval is printed in float form, as 3600.0s.
  EXPECT_EQ(capture.lines(),
            (Lines{"INFO " + std::string(kLogger) +
                       ": CognitiveConsolidator started as maintenance-core adapter (interval=3600.0s)",
                   "WARNING " + std::string(kLogger) + ": CognitiveConsolidator already running",
                   "INFO " + std::string(kLogger) + ": CognitiveConsolidator stopped"}));
  EXPECT_FALSE(consolidator.is_running());
  EXPECT_FALSE(consolidator.task().has_value());
  EXPECT_TRUE(manager.calls.empty());  // nothing runs at start
}

// Starts, waits `seconds` of loop time, keeps the task's handle and stops.
runtime::Task<void> run_for(CognitiveConsolidator* consolidator, TimedManager* manager, double seconds,
                            runtime::TaskHandle<void>* kept) {
  manager->origin = runtime::monotonic();
  co_await consolidator->start();
  *kept = *consolidator->task();
  co_await runtime::sleep(seconds);
  co_await consolidator->stop();
}

TEST(ConsolidationLoop, StopDuringTheFirstSleepRunsNoCycleAndEndsTheTaskNormally) {
  TimedManager manager;
  CognitiveConsolidator consolidator(manager);
  support::LogCapture capture;
  runtime::TaskHandle<void> kept;
  // 3599 s is one second short of the first cycle at 3600 s, so stop cancels the loop during its
  // first sleep.
  run(run_for(&consolidator, &manager, 3599.0, &kept));
  EXPECT_TRUE(manager.cycle_times.empty());
  EXPECT_EQ(consolidator.consolidation_count(), 0);
  ASSERT_TRUE(kept.done());
  EXPECT_FALSE(kept.cancelled());  // the cancellation was absorbed
  EXPECT_EQ(capture.messages(kLogger),
            (Lines{"CognitiveConsolidator started as maintenance-core adapter (interval=3600.0s)",
                   "CognitiveConsolidator stopped"}));
}

TEST(ConsolidationLoop, RunsOneCyclePerIntervalAndLogsEach) {
  TimedManager manager;
  // Both scripted reports are used in order, one per cycle. The second one is skipped, so its line
  // shows skipped=True.
  manager.script_maintenance(report(2, 1, 3, 7, 5));
  MaintenanceReport skipped = report(0, 0, 0, 0, 0);
  skipped.skipped = true;
  skipped.skip_reason = "nothing to do";
  manager.script_maintenance(skipped);
  CognitiveConsolidator consolidator(manager);
  support::LogCapture capture;
  runtime::TaskHandle<void> kept;
  // 7201 s covers the cycles at 3600 and 7200; stop comes one second later, during the third
  // sleep.
  run(run_for(&consolidator, &manager, 7201.0, &kept));

  EXPECT_EQ(manager.cycle_times, (std::vector<double>{3600.0, 7200.0}));
  EXPECT_EQ(consolidator.consolidation_count(), 2);
  EXPECT_EQ(manager.calls_of("run_maintenance_cycle").size(), 2u);
  // The forgotten count is the result's noise_removed.
  EXPECT_EQ(capture.messages(kLogger),
            (Lines{"CognitiveConsolidator started as maintenance-core adapter (interval=3600.0s)",
                   adapter_line(1, 2, 1, 3, 7, 5, "False"), adapter_line(2, 0, 0, 0, 0, 0, "True"),
                   "CognitiveConsolidator stopped"}));
  EXPECT_TRUE(kept.done());
  EXPECT_FALSE(kept.cancelled());
}

// Timeline at interval 100: the cycle at 100 fails and is not counted, the one at 200 succeeds
// with an empty report and logs #1, and stop comes at 250.
TEST(ConsolidationLoop, FailedCycleIsLoggedNotCountedAndTheNextFollowsAFullIntervalLater) {
  TimedManager manager;
  manager.fail("run_maintenance_cycle", std::make_exception_ptr(std::runtime_error("vector store offline")));
  CognitiveConsolidator consolidator(manager, 100.0);
  support::LogCapture capture;
  runtime::TaskHandle<void> kept;
  run(run_for(&consolidator, &manager, 250.0, &kept));

  EXPECT_EQ(manager.cycle_times, (std::vector<double>{100.0, 200.0}));
  EXPECT_EQ(consolidator.consolidation_count(), 1);
  // records[0] is the start line, so the error record comes directly before the first adapter
  // line.
  const auto& records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1].level, support::Level::error);
  EXPECT_EQ(records[1].message, "CognitiveConsolidator loop error: vector store offline");
  // The attached exception text uses the Python type name.
  EXPECT_EQ(records[1].exc_text, "RuntimeError: vector store offline");
  EXPECT_EQ(records[2].message, adapter_line(1, 0, 0, 0, 0, 0, "False"));
  EXPECT_EQ(records[3].message, "CognitiveConsolidator stopped");
}

// Changes the interval after the first cycle has started its sleep.
runtime::Task<void> change_interval(CognitiveConsolidator* consolidator, TimedManager* manager) {
  manager->origin = runtime::monotonic();
  co_await consolidator->start();
  co_await runtime::sleep(50.0);
  consolidator->consolidation_interval = 10.0;  // the running sleep keeps its 100 s
  co_await runtime::sleep(125.0);
  co_await consolidator->stop();
}

TEST(ConsolidationLoop, ChangedIntervalTakesEffectAtTheNextCycle) {
  TimedManager manager;
  CognitiveConsolidator consolidator(manager, 100.0);
  run(change_interval(&consolidator, &manager));
  EXPECT_EQ(manager.cycle_times, (std::vector<double>{100.0, 110.0, 120.0, 130.0, 140.0, 150.0, 160.0, 170.0}));
}

// At interval 10, each 15 s run holds exactly one cycle (at 10 s) before stop.
runtime::Task<void> start_stop_twice(CognitiveConsolidator* consolidator) {
  co_await consolidator->start();
  co_await runtime::sleep(15.0);
  co_await consolidator->stop();
  co_await consolidator->start();
  co_await runtime::sleep(15.0);
  co_await consolidator->stop();
}

TEST(ConsolidationLoop, NumberingGoesOnAfterARestart) {
  TimedManager manager;
  CognitiveConsolidator consolidator(manager, 10.0);
  support::LogCapture capture;
  // The count is not reset by start, so the second run logs #2.
  run(start_stop_twice(&consolidator));
  EXPECT_EQ(consolidator.consolidation_count(), 2);
  EXPECT_EQ(capture.messages(kLogger),
            (Lines{"CognitiveConsolidator started as maintenance-core adapter (interval=10.0s)",
                   adapter_line(1, 0, 0, 0, 0, 0, "False"), "CognitiveConsolidator stopped",
                   "CognitiveConsolidator started as maintenance-core adapter (interval=10.0s)",
                   adapter_line(2, 0, 0, 0, 0, 0, "False"), "CognitiveConsolidator stopped"}));
}

// Stops while a cycle waits inside the manager.
runtime::Task<void> stop_mid_cycle(CognitiveConsolidator* consolidator, runtime::TaskHandle<void>* kept,
                                   double* stopped_at) {
  co_await consolidator->start();
  *kept = *consolidator->task();
  co_await runtime::sleep(20.0);  // the cycle began at 10 s and is blocked
  const double before = runtime::monotonic();
  co_await consolidator->stop();
  *stopped_at = runtime::monotonic() - before;
}

TEST(ConsolidationLoop, StopCancelsACycleInProgress) {
  mem::MemoryManager manager;
  auto never = std::make_shared<runtime::Event>();
  // The cycle that begins at 10 s waits on an event that is never set, so only cancellation can
  // end it.
  manager.block("run_maintenance_cycle", never);
  CognitiveConsolidator consolidator(manager, 10.0);
  support::LogCapture capture;
  runtime::TaskHandle<void> kept;
  double stop_took = -1.0;
  run(stop_mid_cycle(&consolidator, &kept, &stop_took));
  // Zero loop time: cancelling the blocked cycle ends the loop without any further wait.
  EXPECT_EQ(stop_took, 0.0);
  EXPECT_EQ(manager.calls_of("run_maintenance_cycle").size(), 1u);
  // The blocked cycle never completed, so nothing was counted or logged. kept is not marked
  // cancelled because the loop absorbs the cancellation.
  EXPECT_EQ(consolidator.consolidation_count(), 0);
  EXPECT_TRUE(kept.done());
  EXPECT_FALSE(kept.cancelled());
  EXPECT_EQ(capture.messages(kLogger),
            (Lines{"CognitiveConsolidator started as maintenance-core adapter (interval=10.0s)",
                   "CognitiveConsolidator stopped"}));
}

// Cancels a stop before it could wait for the loop's end, then stops again.
runtime::Task<void> cancel_a_stop(CognitiveConsolidator* consolidator, bool* stop_cancelled, bool* kept_after) {
  co_await consolidator->start();
  co_await runtime::sleep(1.0);
  // The stop runs as its own task so that it can be cancelled separately from this coroutine.
  runtime::TaskHandle<void> stopping = runtime::spawn(consolidator->stop());
  stopping.cancel();
  std::vector<runtime::TaskHandle<void>> handles{stopping};
  auto outcomes = co_await runtime::gather_settled(std::move(handles));
  *stop_cancelled = outcomes.front().cancelled;
  *kept_after = consolidator->task().has_value() && consolidator->task()->done();
  // This second stop finds the finished task, gathers its end and resets it. It is the only stop
  // that logs, which is why the capture holds a single "stopped" line.
  co_await consolidator->stop();
}

TEST(CognitiveConsolidator, CancellationOfStopItselfPassesToItsCaller) {
  mem::MemoryManager manager;
  CognitiveConsolidator consolidator(manager);
  support::LogCapture capture;
  bool stop_cancelled = false;
  bool kept_after = false;
  run(cancel_a_stop(&consolidator, &stop_cancelled, &kept_after));
  EXPECT_TRUE(stop_cancelled);
  EXPECT_TRUE(kept_after);  // the loop ended; the next stop forgets it
  EXPECT_FALSE(consolidator.task().has_value());
  EXPECT_EQ(capture.messages(kLogger),
            (Lines{"CognitiveConsolidator started as maintenance-core adapter (interval=3600.0s)",
                   "CognitiveConsolidator stopped"}));
}

}  // namespace
