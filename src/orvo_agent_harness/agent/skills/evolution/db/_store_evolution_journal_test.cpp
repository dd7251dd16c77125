/*
 * Exercises the journal through a real SkillStore on the fixture's database: order and limits of
 * each list, field round trips, the writer lock, default arguments, constraint stripping,
 * closed-store errors and rollback of failing writes. run() drives each task to completion. raw()
 * gives a side connection for seeding and inspecting rows, and StoreInternals exposes the store's
 * write lock and writer connection. runtime::set_wall_time and runtime::sleep pin the recorded
 * times, so expected timestamps can be written out in full.
 */
#include "orvo_agent_harness/agent/skills/evolution/db/_store_evolution_journal.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "orvo_agent_harness/agent/skills/evolution/db/store.hpp"
#include "orvo_agent_harness/agent/skills/evolution/db/testing/store_fixture.hpp"
#include "runtime/clock.hpp"
#include "runtime/sleep.hpp"

namespace orvo_agent_harness::agent::skills::evolution::db {
namespace {

namespace sql = support::sqlite;
using core::ExecutionAnalysis;
using testing::dt;
using testing::run;
using testing::StoreInternals;
using JournalTest = testing::StoreTest;

// The message every journal operation on a closed store must raise.
constexpr const char* kClosed = "SkillStore is closed";

// task_id is derived from `when`, so rows stay distinguishable. The message fields keep their
// defaults.
ExecutionAnalysis analysis(const std::string& skill_id, const std::string& when, bool success = false) {
  ExecutionAnalysis a;
  a.skill_id = skill_id;
  a.task_id = "task@" + when;
  a.success = success;
  a.analyzed_at = dt(when);
  return a;
}

// Compares analyses by their isoformat text, the same text the journal stores and sorts on.
std::vector<std::string> times_of(const std::vector<ExecutionAnalysis>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.analyzed_at.isoformat());
  return out;
}

// Saves twelve analyses of "a", at seconds 00 to 11. `all` is built newest first by inserting at
// the front. The "other" row is newest of all but must never appear under "a".
TEST_F(JournalTest, AnalysesComeBackNewestFirstWithinTheLimit) {
  SkillStore store(db());
  std::vector<std::string> all;
  for (int i = 0; i < 12; ++i) {
    char when[32];
    // %02d keeps text order equal to time order, so "00:00:10" sorts after "00:00:09".
    std::snprintf(when, sizeof when, "2024-01-01T00:00:%02d", i);
    run(store.save_analysis(analysis("a", when)));
    all.insert(all.begin(), when);
  }
  run(store.save_analysis(analysis("other", "2030-01-01T00:00:00")));
  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t count;
  };
  // Limit 0 gives none, -1 gives all 12, the default gives 10, and 1 gives only
  // "2024-01-01T00:00:11".
  for (const Case& c : {Case{0, 0}, Case{-1, 12}, Case{std::nullopt, 10}, Case{1, 1}}) {
    const auto list = c.limit ? run(store.load_analyses("a", *c.limit)) : run(store.load_analyses("a"));
    EXPECT_EQ(times_of(list), std::vector<std::string>(all.begin(), all.begin() + c.count))
        << (c.limit ? *c.limit : 10);
  }
  EXPECT_TRUE(run(store.load_analyses("nobody")).empty());
}

TEST_F(JournalTest, AnalysisFieldsRoundTripAndAnyNonZeroSuccessIsTrue) {
  SkillStore store(db());
  ExecutionAnalysis a = analysis("s", "2024-02-03T04:05:06.000007+02:00", true);
  a.error_message = "KeyError: 'x'";
  a.root_cause = "missing key";
  a.suggested_fix = "check first";
  a.task_context = "résumé build";
  run(store.save_analysis(a));
  // Saves the same analysis twice; the later assertions expect two rows.
  run(store.save_analysis(a));  // a duplicate is a second row
  auto row = raw().fetch_one("SELECT success, analyzed_at FROM execution_analyses");
  // success is stored as the integer 1. analyzed_at keeps the exact text, offset and microseconds
  // included.
  EXPECT_EQ((*row)[0], sql::Cell{std::int64_t{1}});
  EXPECT_EQ((*row)[1], sql::Cell{std::string("2024-02-03T04:05:06.000007+02:00")});
  auto list = run(store.load_analyses("s"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].task_id, a.task_id);
  EXPECT_EQ(list[0].error_message, a.error_message);
  EXPECT_EQ(list[0].root_cause, a.root_cause);
  EXPECT_EQ(list[0].suggested_fix, a.suggested_fix);
  EXPECT_EQ(list[0].task_context, a.task_context);
  EXPECT_TRUE(list[0].success);
  EXPECT_EQ(list[0].analyzed_at.isoformat(), a.analyzed_at.isoformat());

  // These updates on the side connection change every row, so the next load sees the new value in
  // each.
  raw().execute("UPDATE execution_analyses SET success = 2");
  EXPECT_TRUE(run(store.load_analyses("s"))[0].success);
  raw().execute("UPDATE execution_analyses SET success = 0");
  EXPECT_FALSE(run(store.load_analyses("s"))[0].success);
  // A non-ISO time must surface as std::invalid_argument with the stored text quoted.
  raw().execute("UPDATE execution_analyses SET analyzed_at = 'soon'");
  try {
    run(store.load_analyses("s"));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid isoformat string: 'soon'");
  }
  // The journal logs nothing, even when a load fails.
  EXPECT_TRUE(warnings().empty());
}

// Descending text order puts "10:00:00.500000" before "10:00:00", since a text that extends an
// equal prefix sorts after it. The "+00:00" on the 09:00 row does not lift it, because "09" sorts
// below "10" at the hour.
TEST_F(JournalTest, NewestFirstIsTextOrderSoAZeroFractionSortsFirstInItsSecond) {
  SkillStore store(db());
  run(store.save_analysis(analysis("s", "2024-01-01T10:00:00.500000")));
  run(store.save_analysis(analysis("s", "2024-01-01T10:00:00")));
  run(store.save_analysis(analysis("s", "2024-01-01T09:00:00+00:00")));
  EXPECT_EQ(times_of(run(store.load_analyses("s"))),
            (std::vector<std::string>{"2024-01-01T10:00:00.500000", "2024-01-01T10:00:00",
                                      "2024-01-01T09:00:00+00:00"}));
}

// The test thread holds the write lock, so the reader thread's load_analyses blocks in
// _with_writer. The row is written on the writer connection meanwhile. After unlock the blocked
// read must see that row.
TEST_F(JournalTest, LoadAnalysesReadsOnTheWriterUnderTheLock) {
  SkillStore store(db());
  std::vector<ExecutionAnalysis> seen;
  std::unique_lock held(StoreInternals::write_lock(store));
  std::thread reader([&] { seen = run(store.load_analyses("s")); });
  // Written while the lock is held; a read under the lock must see it.
  StoreInternals::writer(store).execute(
      "INSERT INTO execution_analyses (skill_id, task_id, success, analyzed_at) "
      "VALUES ('s', 't', 0, '2024-01-01T00:00:00')");
  held.unlock();
  reader.join();
  EXPECT_EQ(seen.size(), 1u);
}

// Pins the wall time. The expected times below show that each sleep moves the wall time on by the
// slept amount, so the three rejections land at :20, :21.25 and :22.25.
runtime::Task<void> record_rejections(SkillStore* store) {
  runtime::set_wall_time(1700000000.0);  // 2023-11-14T22:13:20Z
  // Leaves confidence and trigger_context at their defaults, 0.5 and "".
  co_await store->save_evolution_rejection("a", "metric_monitor", "fix", "looks fine");
  co_await runtime::sleep(1.25);
  co_await store->save_evolution_rejection("b", "tool_degradation", "derived", "too risky", 0.9, "tool x down");
  co_await runtime::sleep(1.0);
  co_await store->save_evolution_rejection("a", "metric_monitor", "fix", "again", 0.1, "ctx");
}

// all[2] is the first rejection recorded, since the list is newest first. dump_json shows the
// seven keys in column order.
TEST_F(JournalTest, RejectionsKeepDefaultsAndComeBackAsSevenKeyMappings) {
  SkillStore store(db());
  run(record_rejections(&store));
  const auto all = store.load_rejections();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(support::dump_json(all[2]),
            R"({"skill_id": "a", "trigger_type": "metric_monitor", "proposed_type": "fix", )"
            R"("rejection_reason": "looks fine", "confidence": 0.5, "trigger_context": "", )"
            R"("rejected_at": "2023-11-14T22:13:20+00:00"})");
  EXPECT_EQ(all[1]["rejected_at"], "2023-11-14T22:13:21.250000+00:00");
  EXPECT_EQ(all[1]["confidence"], 0.9);
  EXPECT_EQ(all[0]["rejection_reason"], "again");
  // An empty skill id means all skills, not a skill named "".
  EXPECT_EQ(store.load_rejections(std::string("")).size(), 3u);
  const auto of_a = store.load_rejections(std::string("a"));
  ASSERT_EQ(of_a.size(), 2u);
  EXPECT_EQ(of_a[0]["rejection_reason"], "again");
  EXPECT_EQ(store.load_rejections(std::string("a"), 1).size(), 1u);
  EXPECT_TRUE(store.load_rejections(std::string("none")).empty());
}

// 101 rejections exceed the default limit of 100 by one. i/60 and i%60 give minute and second, so
// i = 100 is "00:01:40", the newest.
TEST_F(JournalTest, DefaultLimitsAreOneHundredRejectionsAndFiveConstraints) {
  SkillStore store(db());
  for (int i = 0; i < 101; ++i) {
    char when[40];
    std::snprintf(when, sizeof when, "2024-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
    // The sync twin is called directly so each rejected_at can be chosen instead of read from the
    // clock.
    store._save_rejection_sync("s", "metric_monitor", "fix", std::string("r").append(std::to_string(i)), 0.5, "", when);
  }
  EXPECT_EQ(store.load_rejections().size(), 100u);
  EXPECT_EQ(store.load_rejections(std::nullopt, -1).size(), 101u);
  EXPECT_TRUE(store.load_rejections(std::nullopt, 0).empty());
  EXPECT_EQ(store.load_rejections()[0]["rejection_reason"], "r100");

  for (int i = 0; i < 7; ++i) {
    char when[40];
    std::snprintf(when, sizeof when, "2024-01-01T00:00:%02d+00:00", i);
    // Constraints go in through the side connection with chosen times. The default limit of 5 must
    // return c6 down to c2.
    raw().execute("INSERT INTO evolution_constraints (skill_id, constraint_text, created_at) VALUES ('s', ?, ?)",
                  {std::string("c").append(std::to_string(i)), std::string(when)});
  }
  EXPECT_EQ(store.get_evolution_constraints("s"), (std::vector<std::string>{"c6", "c5", "c4", "c3", "c2"}));
  EXPECT_EQ(store.get_evolution_constraints("s", -1).size(), 7u);
  EXPECT_TRUE(store.get_evolution_constraints("s", 0).empty());
}

// U+3000 and U+0085 count as white space and are stripped. U+200B does not count and is kept, as
// is white space between words. All-blank and empty inputs store nothing.
TEST_F(JournalTest, ConstraintTextIsStrippedOfUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string given;
    std::string stored;  // "" = nothing stored
  };
  const Case cases[] = {
      {"  keep it short \n", "keep it short"},
      {"\u3000wide space\u3000", "wide space"},
      {"\u0085next line\t", "next line"},
      {"\u200bzero width\u200b", "\u200bzero width\u200b"},
      {"inner  \n blanks", "inner  \n blanks"},
      {" \t\r\n\u3000 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A new store for each case, with the table emptied first, so each listing holds only that
    // case's row.
    SkillStore store(db());
    raw().execute("DELETE FROM evolution_constraints");
    run(store.add_evolution_constraint("s", c.given));
    const auto listed = store.get_evolution_constraints("s");
    if (c.stored.empty()) {
      EXPECT_TRUE(listed.empty()) << c.given;
    } else {
      EXPECT_EQ(listed, (std::vector<std::string>{c.stored})) << c.given;
    }
    store.close();
  }
}

// No sleep between the two calls, so both rows carry the same pinned UTC time.
runtime::Task<void> add_twice(SkillStore* store) {
  runtime::set_wall_time(1700000000.0);
  co_await store->add_evolution_constraint("s", "same lesson");
  co_await store->add_evolution_constraint("s", "same lesson");
}

// Duplicates are not merged: both rows come back, each with "+00:00" on its time.
TEST_F(JournalTest, SameConstraintTwiceIsListedTwiceWithUtcTimes) {
  SkillStore store(db());
  run(add_twice(&store));
  EXPECT_EQ(store.get_evolution_constraints("s"), (std::vector<std::string>{"same lesson", "same lesson"}));
  for (const auto& row : raw().execute("SELECT created_at FROM evolution_constraints")) {
    EXPECT_EQ(row[0], sql::Cell{std::string("2023-11-14T22:13:20+00:00")});
  }
}

// After close(), the blank constraint must return without raising. Every other journal operation
// must raise std::runtime_error with kClosed, the sync twin too, since it checks under the lock.
// The tables must stay empty.
TEST_F(JournalTest, ClosedStoreRaisesForEveryJournalOperationButABlankConstraint) {
  SkillStore store(db());
  store.close();
  run(store.add_evolution_constraint("s", "  \n "));  // dropped before the open check
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"save_analysis", [&] { run(store.save_analysis(analysis("s", "2024-01-01T00:00:00"))); }},
      {"load_analyses", [&] { run(store.load_analyses("s")); }},
      {"save_evolution_rejection", [&] { run(store.save_evolution_rejection("s", "t", "fix", "r")); }},
      {"load_rejections", [&] { store.load_rejections(); }},
      {"add_evolution_constraint", [&] { run(store.add_evolution_constraint("s", "lesson")); }},
      {"get_evolution_constraints", [&] { store.get_evolution_constraints("s"); }},
      {"_add_evolution_constraint_sync", [&] { store._add_evolution_constraint_sync("s", "lesson"); }},
  };
  for (const auto& [name, op] : operations) {
    try {
      op();
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kClosed) << name;
    }
  }
  auto conn = raw();
  for (const char* table : {"execution_analyses", "evolution_rejections", "evolution_constraints"}) {
    EXPECT_TRUE(conn.execute(std::string("SELECT 1 FROM ") + table).empty()) << table;
  }
}

// Each trigger aborts every insert into its table with "boom", which reaches the caller as
// sql::IntegrityError. After each failure the writer must be out of its transaction and the write
// lock free. The skills table has no trigger, so the final save_skill proves the store still
// works.
TEST_F(JournalTest, FailedWriteRollsBackAndLeavesTheWriterFree) {
  SkillStore store(db());
  auto conn = raw();
  for (const std::string table : {"execution_analyses", "evolution_rejections", "evolution_constraints"}) {
    conn.execute("CREATE TRIGGER fail_" + table + " BEFORE INSERT ON " + table +
                 " BEGIN SELECT RAISE(ABORT, 'boom'); END");
  }
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"save_analysis", [&] { run(store.save_analysis(analysis("s", "2024-01-01T00:00:00"))); }},
      {"save_evolution_rejection", [&] { run(store.save_evolution_rejection("s", "t", "fix", "r")); }},
      {"add_evolution_constraint", [&] { run(store.add_evolution_constraint("s", "lesson")); }},
  };
  for (const auto& [name, write] : writes) {
    try {
      write();
      ADD_FAILURE() << name;
    } catch (const sql::IntegrityError& e) {
      EXPECT_STREQ(e.what(), "boom") << name;
    }
    EXPECT_FALSE(StoreInternals::writer(store).in_transaction()) << name;
    // try_lock succeeds only if the failed write released the lock. The unlock that follows keeps
    // the next iteration from blocking.
    ASSERT_TRUE(StoreInternals::write_lock(store).try_lock()) << name;
    StoreInternals::write_lock(store).unlock();
  }
  run(store.save_skill(testing::make_record("after")));
  EXPECT_TRUE(store.get_skill("after").has_value());
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::db
