/*
 * Exercises SkillStore, the SQLite-backed store of skill records, through the StoreTest fixture.
 * The fixture supplies a temporary folder, raw second connections to the same file, captured log
 * lines and the recorded back-off sleeps. Async store methods return tasks that run() drives to
 * completion. vector_calls() records each sync or delete step the store makes on its vector index,
 * and fail_vector_steps_for makes those steps throw for one skill. StoreInternals reaches the
 * store's writer connection, write lock and closed flag, so tests can force failures and timings.
 * The tests cover schema creation and migration, opening and closing, the retry wrapper, saves,
 * reads, state changes and agent-scoped deletion with file removal.
 */
#include "orvo_agent_harness/agent/skills/evolution/db/store.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "orvo_agent_harness/agent/skills/evolution/db/testing/store_fixture.hpp"
#include "runtime/task.hpp"
#include "support/errors.hpp"
#include "support/json_text.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::skills::evolution::db {
namespace {

namespace fs = std::filesystem;
namespace sql = support::sqlite;
using core::SkillRecord;
using testing::describe;
using testing::dt;
using testing::make_record;
using testing::owned_record;
using testing::run;
using testing::ScopedCwd;
using testing::StoreInternals;
using testing::StoreTest;
using Call = SkillVectorSyncMixin::VectorCall;

// Exact message every operation on a closed store must throw; tests compare it with what() rather
// than matching on the exception type alone.
constexpr const char* kClosed = "SkillStore is closed";

std::vector<std::string> column_names(sql::Connection& conn) {
  std::vector<std::string> names;
  for (const auto& row : conn.execute("PRAGMA table_info(skills)")) names.push_back(sql::as_text(row[1]));
  return names;
}

// SQLite keeps the CREATE statement text as written, with any ALTER TABLE additions spliced in, so
// this exposes the exact stored layout; value() throws if the table does not exist.
std::string table_sql(sql::Connection& conn, const std::string& table) {
  return sql::as_text(conn.fetch_one("SELECT sql FROM sqlite_master WHERE name = ?", {table}).value()[0]);
}

// Parent folders are created first so a test can name a file deep below the root; the default text
// makes the file non-empty.
void write_file(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Makes every write of skill `skill_id` to `table` fail with an integrity
// error "boom" (a test-only trigger on the file).
void fail_writes_of(sql::Connection& conn, const std::string& skill_id, const std::string& when = "INSERT") {
  // A DELETE trigger can only test the OLD row and an INSERT trigger only the NEW one. The skill
  // id is pasted into both the trigger name and its SQL, so callers pass plain ids without quotes;
  // dropping the trigger by the name "fail_<id>" undoes it.
  const std::string row = when == "DELETE" ? "OLD" : "NEW";
  conn.execute("CREATE TRIGGER fail_" + skill_id + " BEFORE " + when + " ON skills WHEN " + row +
               ".skill_id = '" + skill_id + "' BEGIN SELECT RAISE(ABORT, 'boom'); END");
}

// ---------------------------------------------------------------- schema

TEST_F(StoreTest, NewFileGetsTheScriptsTablesIndexesAndLockColumnLast) {
  // Opening a file that does not yet exist runs the full schema script.
  SkillStore store(db());
  auto conn = raw();
  // The lock column sits after the closing line of the script text, joined by ", ", which is how
  // SQLite records a column added with ALTER TABLE; so even a new file gets evolution_locked
  // through the migration step.
  EXPECT_EQ(table_sql(conn, "skills"),
            "CREATE TABLE skills (\n"
            "    skill_id             TEXT PRIMARY KEY,\n"
            "    name                 TEXT NOT NULL,\n"
            "    description          TEXT NOT NULL DEFAULT '',\n"
            "    content              TEXT NOT NULL,\n"
            "    path                 TEXT NOT NULL DEFAULT '',\n"
            "\n"
            "    evolution_type       TEXT NOT NULL,\n"
            "    version              INTEGER NOT NULL DEFAULT 1,\n"
            "    parent_id            TEXT,\n"
            "    change_summary       TEXT NOT NULL DEFAULT '',\n"
            "    lineage_created_at   TEXT NOT NULL,\n"
            "    lineage_created_by   TEXT NOT NULL DEFAULT '',\n"
            "\n"
            "    total_selections     INTEGER NOT NULL DEFAULT 0,\n"
            "    applied_count        INTEGER NOT NULL DEFAULT 0,\n"
            "    completed_count      INTEGER NOT NULL DEFAULT 0,\n"
            "    success_count        INTEGER NOT NULL DEFAULT 0,\n"
            "    last_success_at      TEXT,\n"
            "    last_failure_at      TEXT,\n"
            "    consecutive_failures INTEGER NOT NULL DEFAULT 0,\n"
            "\n"
            "    traps                TEXT NOT NULL DEFAULT '[]',\n"
            "    verification_steps   TEXT NOT NULL DEFAULT '[]',\n"
            "    environment          TEXT,\n"
            "\n"
            "    created_at           TEXT NOT NULL,\n"
            "    updated_at           TEXT NOT NULL,\n"
            "    is_active            INTEGER NOT NULL DEFAULT 1\n"
            ", evolution_locked INTEGER NOT NULL DEFAULT 0)");
  EXPECT_EQ(table_sql(conn, "evolution_constraints"),
            "CREATE TABLE evolution_constraints (\n"
            "    id                   INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "    skill_id             TEXT NOT NULL,\n"
            "    constraint_text      TEXT NOT NULL,\n"
            "    created_at           TEXT NOT NULL,\n"
            "    FOREIGN KEY(skill_id) REFERENCES skills(skill_id)\n"
            ")");
  // Automatic indexes for primary keys have NULL sql, so this filter leaves only the indexes the
  // script creates explicitly, sorted by name.
  std::vector<std::string> indexes;
  for (const auto& row : conn.execute("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                                      "ORDER BY name")) {
    indexes.push_back(sql::as_text(row[0]));
  }
  EXPECT_EQ(indexes, (std::vector<std::string>{"idx_analyses_skill", "idx_analyses_time", "idx_constraints_skill",
                                               "idx_constraints_time", "idx_rejections_skill", "idx_rejections_time",
                                               "idx_rejections_trigger", "idx_skills_active", "idx_skills_name",
                                               "idx_skills_parent", "idx_skills_selections", "idx_skills_updated",
                                               "idx_skills_version"}));
  // sqlite_sequence appears because of the AUTOINCREMENT keys and is not part of the script, so it
  // is excluded from the count of four tables.
  EXPECT_EQ(conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'").size(),
            4u);
  // Every column line of every table: four blanks, the name left-aligned in
  // a field of 20, one blank, the declaration.
  for (const char* table : {"skills", "execution_analyses", "evolution_rejections", "evolution_constraints"}) {
    for (const std::string& line : support::splitlines(table_sql(conn, table))) {
      if (!line.starts_with("    ") || line.starts_with("    FOREIGN KEY")) continue;
      const std::string name = line.substr(4, line.find(' ', 4) - 4);
      // For "skill_id" (8 characters) the expected prefix is four blanks, the name, 12 padding
      // blanks and one more blank, 25 characters in all, and character 25 must be the start of
      // "TEXT". The min() keeps a 20-character name such as consecutive_failures from underflowing
      // the padding count.
      EXPECT_EQ(line.substr(0, 25), "    " + name + std::string(20 - std::min<std::size_t>(name.size(), 20), ' ') + " ")
          << table << ": " << line;
      EXPECT_NE(line.at(25), ' ') << table << ": " << line;
    }
  }
  // The script constant begins and ends with a newline, which is why the stored skills text opens
  // with "(\n" and the column lines follow.
  EXPECT_EQ(DDL.front(), '\n');
  EXPECT_EQ(DDL.back(), '\n');
}

// This older layout pads names to a different width than the current script, so comparing the
// stored text shows the store neither recreates nor rewrites a table that already exists.
TEST_F(StoreTest, EarlierFileKeepsItsStoredColumnLayout) {
  const std::string earlier =
      "CREATE TABLE evolution_rejections (\n"
      "    id                  INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "    skill_id            TEXT NOT NULL,\n"
      "    trigger_type        TEXT NOT NULL,\n"
      "    proposed_type       TEXT NOT NULL,\n"
      "    rejection_reason    TEXT NOT NULL,\n"
      "    confidence          REAL NOT NULL DEFAULT 0.5,\n"
      "    trigger_context     TEXT NOT NULL DEFAULT '',\n"
      "    rejected_at         TEXT NOT NULL,\n"
      "    FOREIGN KEY(skill_id) REFERENCES skills(skill_id)\n"
      ")";
  raw().execute(earlier);
  SkillStore store(db());
  auto conn = raw();
  EXPECT_EQ(table_sql(conn, "evolution_rejections"), earlier);
}

TEST_F(StoreTest, MigrationAddsOnlyMissingColumnsInItsOrder) {
  // The eighteen columns every case shares, in the order both the script and the old table declare
  // them.
  const std::vector<std::string> base = {
      "skill_id",         "name",          "description",     "content",       "path",
      "evolution_type",   "version",       "parent_id",       "change_summary", "lineage_created_at",
      "lineage_created_by", "total_selections", "applied_count", "completed_count", "success_count",
      "last_success_at",  "last_failure_at", "consecutive_failures"};
  const std::string old_columns =
      "skill_id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', "
      "content TEXT NOT NULL, path TEXT NOT NULL DEFAULT '', evolution_type TEXT NOT NULL, "
      "version INTEGER NOT NULL DEFAULT 1, parent_id TEXT, change_summary TEXT NOT NULL DEFAULT '', "
      "lineage_created_at TEXT NOT NULL, lineage_created_by TEXT NOT NULL DEFAULT '', "
      "total_selections INTEGER NOT NULL DEFAULT 0, applied_count INTEGER NOT NULL DEFAULT 0, "
      "completed_count INTEGER NOT NULL DEFAULT 0, success_count INTEGER NOT NULL DEFAULT 0, "
      "last_success_at TEXT, last_failure_at TEXT, consecutive_failures INTEGER NOT NULL DEFAULT 0";
  // Old tables end with these three columns, so migrated columns land after them.
  const std::string times = "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, is_active INTEGER NOT NULL DEFAULT 1";
  // tail is the expected column order after the shared base: the script order for a new file, or
  // the old columns followed by only the ones migration appended.
  struct Case {
    const char* name;
    std::string create;  // "" = a new file
    std::vector<std::string> tail;
  };
  // "Lacks all four" ends with traps, verification_steps, evolution_locked, environment: migration
  // appends missing columns in its own fixed order, which differs from the script order. With
  // traps and steps already present, only the lock and environment are appended.
  const Case cases[] = {
      {"new file", "",
       {"traps", "verification_steps", "environment", "created_at", "updated_at", "is_active", "evolution_locked"}},
      {"lacks all four", "CREATE TABLE skills (" + old_columns + ", " + times + ")",
       {"created_at", "updated_at", "is_active", "traps", "verification_steps", "evolution_locked", "environment"}},
      {"has traps and steps",
       "CREATE TABLE skills (" + old_columns + ", traps TEXT NOT NULL DEFAULT '[]', "
           "verification_steps TEXT NOT NULL DEFAULT '[]', " + times + ")",
       {"traps", "verification_steps", "created_at", "updated_at", "is_active", "evolution_locked", "environment"}},
  };
  for (const auto& c : cases) {
    support::TempDir dir("orvo-migrate");
    const fs::path path = dir.path() / "skills.db";
    // A row holding only the required columns is written before the store opens the old file, so
    // the test can check what the appended columns' defaults read back as.
    if (!c.create.empty()) {
      auto conn = sql::Connection::open(path.string());
      conn.execute(c.create);
      conn.execute(
          "INSERT INTO skills (skill_id, name, content, evolution_type, lineage_created_at, created_at, updated_at) "
          "VALUES ('old', 'Old', 'body', 'fix', '2023-01-01T00:00:00', '2023-01-01T00:00:00', "
          "'2023-01-01T00:00:00')");
    }
    std::string schema_after_first;
    {
      SkillStore store(path);
      auto conn = sql::Connection::open(path.string());
      std::vector<std::string> expected = base;
      expected.insert(expected.end(), c.tail.begin(), c.tail.end());
      EXPECT_EQ(column_names(conn), expected) << c.name;
      schema_after_first = table_sql(conn, "skills");
      if (!c.create.empty()) {
        // An old row reads with empty traps and steps, no environment and unlocked, from the
        // column defaults migration supplies.
        auto old = store.get_skill("old");
        ASSERT_TRUE(old) << c.name;
        EXPECT_TRUE(old->traps.empty());
        EXPECT_TRUE(old->verification_steps.empty());
        EXPECT_FALSE(old->environment.has_value());
        EXPECT_FALSE(old->evolution_locked);
        EXPECT_FALSE(store.is_evolution_locked("old"));
      }
      // The store is closed before the second open so the reopen starts from the committed file.
      store.close();
    }
    // Reopening an up-to-date file must leave the stored schema text byte for byte the same, so
    // migration adds no column twice.
    SkillStore again(path);  // an up-to-date file: nothing changes
    auto conn = sql::Connection::open(path.string());
    EXPECT_EQ(table_sql(conn, "skills"), schema_after_first) << c.name;
    again.close();
  }
}

// ------------------------------------------------- construction and closing

TEST_F(StoreTest, DefaultPathIsOrvoSkillsDbInTheWorkingDirectory) {
  // The test works in a fresh subfolder so the default store file lands there and not in the real
  // working directory.
  const fs::path work = dir_.path() / "work";
  fs::create_directories(work);
  ScopedCwd cwd(work);
  // The default constructor resolves the path against the working directory at construction,
  // making it absolute, and creates the hidden folder and the file.
  SkillStore store;
  EXPECT_EQ(store.db_path(), fs::current_path() / ".orvo" / "skills.db");
  EXPECT_TRUE(store.db_path().is_absolute());
  EXPECT_TRUE(fs::exists(work / ".orvo" / "skills.db"));
  // Exactly one log line, giving the absolute path, is written when a store opens.
  EXPECT_EQ(store_messages(), (std::vector<std::string>{"SkillStore ready at " + store.db_path().string()}));
  store.close();
}

// Unlike the default path, a given path gets no parent folders created: the SQLite open error
// surfaces as OperationalError and the missing folder stays absent.
TEST_F(StoreTest, GivenPathInAMissingFolderFailsWithoutCreatingIt) {
  const fs::path missing = dir_.path() / "missing" / "skills.db";
  try {
    SkillStore store(missing);
    FAIL();
  } catch (const sql::OperationalError& e) {
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  // The braces pick the fs::path constructor; db_path() must equal the given path unchanged.
  SkillStore given{fs::path(db().string())};  // a path given as text is kept as the path
  EXPECT_EQ(given.db_path(), db());

  // An empty path names the working directory: it cannot be opened, and the
  // crash recovery touches no "-wal"/"-shm" file there.
  const fs::path work = dir_.path() / "work";
  // These two files carry the names that an empty database path plus the log suffixes would
  // produce in the working directory; they must survive the failed open.
  write_file(work / "-wal");
  write_file(work / "-shm");
  ScopedCwd cwd(work);
  try {
    SkillStore store{fs::path()};
    FAIL();
  } catch (const sql::OperationalError& e) {
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
  EXPECT_TRUE(fs::exists(work / "-wal"));
  EXPECT_TRUE(fs::exists(work / "-shm"));
}

// An empty main file next to leftover "-wal" and "-shm" files must not have those files replayed;
// the store clears them, then opens normally.
TEST_F(StoreTest, StaleLogBesideAnEmptyMainFileIsClearedBeforeOpening) {
  write_file(db(), "");
  write_file(fs::path(db().string() + "-wal"), "stale log bytes");
  write_file(fs::path(db().string() + "-shm"), "stale index bytes");
  SkillStore store(db());
  run(store.save_skill(make_record("a")));
  EXPECT_TRUE(store.get_skill("a").has_value());
  // Reads the whole log file; if the file is absent the text is empty and the search still finds
  // nothing.
  std::ifstream wal(db().string() + "-wal", std::ios::binary);
  const std::string wal_bytes((std::istreambuf_iterator<char>(wal)), std::istreambuf_iterator<char>());
  EXPECT_EQ(wal_bytes.find("stale log bytes"), std::string::npos);
}

TEST_F(StoreTest, CloseCheckpointsOnceAndEveryOperationAfterItRaisesClosed) {
  SkillStore store(db());
  run(store.save_skill(make_record("a")));
  // Drops the "ready" line so only messages from close are compared.
  capture_.clear();
  store.close();
  // The second close must do nothing: no second checkpoint and no second log line.
  store.close();
  EXPECT_EQ(store_messages(), (std::vector<std::string>{"SkillStore closed (WAL checkpointed)"}));
  const fs::path wal = db().string() + "-wal";  // checkpointed: emptied, or gone with the last connection
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  // A separate connection still sees the saved row, so closing committed and kept the data.
  EXPECT_TRUE(raw().fetch_one("SELECT 1 FROM skills WHERE skill_id = 'a'").has_value());

  // Every public and internal entry point, writes and reads alike, must raise the closed error.
  // Even the empty batch raises, so the closed check comes before the shortcut that lets an empty
  // batch skip the lock.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"get_skill", [&] { store.get_skill("a"); }},
      {"is_evolution_locked", [&] { store.is_evolution_locked("a"); }},
      {"_reader", [&] { store._reader(); }},
      {"save_skill", [&] { run(store.save_skill(make_record("b"))); }},
      {"save_skills_batch", [&] { run(store.save_skills_batch({})); }},
      {"update_metrics", [&] { run(store.update_metrics("a", core::SkillMetrics{})); }},
      {"deactivate_skill", [&] { run(store.deactivate_skill("a")); }},
      {"set_evolution_lock", [&] { run(store.set_evolution_lock("a", true)); }},
      {"delete_skill", [&] { run(store.delete_skill("a")); }},
      {"delete_skills_by_agent", [&] { run(store.delete_skills_by_agent("agent")); }},
      {"get_active_skills", [&] { store.get_active_skills(); }},
      {"load_record", [&] { store.load_record("a"); }},
      {"_save_skill_sync", [&] { store._save_skill_sync(make_record("c")); }},
  };
  for (const auto& [name, op] : operations) {
    try {
      op();
      ADD_FAILURE() << name << " did not raise";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kClosed) << name;
    }
  }
  // Only the sync from the save before closing reaches the vector index; no call made after close
  // does.
  EXPECT_TRUE(store.vector_calls() == (std::vector<Call>{{"sync", "a"}}));
  // The closed error is never retried: no retry warning and no back-off sleep appear.
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(sleeps().empty());
}

// Mimics an async with block: aenter hands back the store, the body throws, aexit runs and the
// body's error is rethrown. The exception is kept in an exception_ptr because C++ forbids co_await
// inside a catch handler.
runtime::Task<void> use_as_scope(SkillStore* store) {
  SkillStore* self = co_await store->aenter();
  std::exception_ptr error;
  try {
    throw std::runtime_error("block failed");
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  co_await self->aexit();
  if (error) std::rethrow_exception(error);
}

TEST_F(StoreTest, AsyncScopeClosesTheStoreAndPropagatesTheBlocksError) {
  SkillStore store(db());
  try {
    run(use_as_scope(&store));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "block failed");
  }
  // After the scope the store is marked closed and its writer connection is shut.
  EXPECT_TRUE(StoreInternals::closed(store));
  EXPECT_FALSE(StoreInternals::writer(store).is_open());
}

TEST_F(StoreTest, CloseWaitsForTheWriteLockAndATwinQueuedBehindItRaisesClosed) {
  SkillStore store(db());
  // Holding the write lock here makes both the twin save and close wait for it.
  std::unique_lock held(StoreInternals::write_lock(store));
  std::exception_ptr twin_error;
  std::thread twin([&] {
    try {
      store._save_skill_sync(make_record("late"));
    } catch (const std::exception&) {
      twin_error = std::current_exception();
    }
  });
  std::thread closer([&] { store.close(); });
  while (!StoreInternals::closed(store)) std::this_thread::yield();
  held.unlock();
  twin.join();
  closer.join();
  ASSERT_TRUE(twin_error);
  try {
    std::rethrow_exception(twin_error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kClosed);
  }
  EXPECT_FALSE(StoreInternals::writer(store).is_open());
  // The queued save wrote nothing: once it holds the lock it checks the closed flag again before
  // touching the file.
  EXPECT_FALSE(raw().fetch_one("SELECT 1 FROM skills WHERE skill_id = 'late'").has_value());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(StoreTest, FailedCheckpointStillClosesTheWriterThenRaises) {
  SkillStore store(db());
  // An open immediate transaction on the writer makes the close-time checkpoint fail.
  StoreInternals::writer(store).begin_immediate();  // a checkpoint cannot run inside a transaction
  capture_.clear();
  try {
    store.close();
    FAIL();
  } catch (const sql::OperationalError& e) {
    // Close still shuts the writer and sets the closed flag before it rethrows the checkpoint
    // error, and it logs no "closed" message.
    EXPECT_STREQ(e.what(), "database table is locked");
  }
  EXPECT_FALSE(StoreInternals::writer(store).is_open());
  EXPECT_TRUE(StoreInternals::closed(store));
  EXPECT_TRUE(store_messages().empty());
  // Taking an immediate write transaction on another connection proves the file's write lock was
  // released along with the failed writer.
  auto other = raw();  // the file's write lock was released with the connection
  other.begin_immediate();
  other.commit();
  store.close();  // already closed: nothing
}

// ------------------------------------------------------------------ retry

TEST_F(StoreTest, RetryPolicyRetriesDatabaseErrorsOnlyAndRethrowsTheLastOne) {
  // failures is how many attempts throw before the callable returns 42; logs and sleeps are the
  // expected warnings and back-off delays; raised is the expected what() text, empty when the call
  // succeeds.
  struct Case {
    const char* name;
    int failures;
    std::function<void(int)> fail;  // throws the error of attempt n (1-based)
    std::vector<std::string> logs;
    std::vector<double> sleeps;
    std::string raised;  // "" = success
  };
  auto locked = [](int n) { throw sql::OperationalError("database is locked " + std::to_string(n), 5); };
  // Delays start at 0.1 seconds and double after each failed attempt (0.1, 0.2, 0.4, 0.8), with
  // five attempts in all and no sleep after the last. OperationalError and IntegrityError are
  // retried with a warning each; the last one is logged as an ERROR and rethrown. The interface
  // error, the closed error, the JSON error and bad_alloc propagate on the first attempt with no
  // log and no sleep.
  const Case cases[] = {
      {"four locks then success", 4, locked,
       {"WARNING DB op retry 1/5: database is locked 1", "WARNING DB op retry 2/5: database is locked 2",
        "WARNING DB op retry 3/5: database is locked 3", "WARNING DB op retry 4/5: database is locked 4"},
       {0.1, 0.2, 0.4, 0.8},
       ""},
      {"five locks", 5, locked,
       {"WARNING DB op retry 1/5: database is locked 1", "WARNING DB op retry 2/5: database is locked 2",
        "WARNING DB op retry 3/5: database is locked 3", "WARNING DB op retry 4/5: database is locked 4",
        "ERROR DB op failed after 5 retries: database is locked 5"},
       {0.1, 0.2, 0.4, 0.8},
       "database is locked 5"},
      {"constraint violation", 1, [](int) { throw sql::IntegrityError("UNIQUE constraint failed", 19); },
       {"WARNING DB op retry 1/5: UNIQUE constraint failed"}, {0.1}, ""},
      {"interface error", 1, [](int) { throw sql::InterfaceError("bad parameter", 21); }, {}, {}, "bad parameter"},
      {"closed store", 1, [](int) { throw std::runtime_error(kClosed); }, {}, {}, kClosed},
      {"parse error", 1, [](int) { throw support::JsonDecodeError("parse error"); }, {}, {}, "parse error"},
      {"out of memory", 1, [](int) { throw std::bad_alloc(); }, {}, {}, "std::bad_alloc"},
  };
  for (const auto& c : cases) {
    clear_sleeps();
    capture_.clear();
    int calls = 0;
    std::string raised;
    try {
      // _db_retry() builds a wrapper that takes an operation name, used in its log lines, and a
      // callable whose result it returns.
      int result = _db_retry()("op", [&] {
        ++calls;
        if (calls <= c.failures) c.fail(calls);
        return 42;
      });
      EXPECT_EQ(result, 42) << c.name;
    } catch (const std::exception& e) {
      raised = e.what();
    }
    EXPECT_EQ(raised, c.raised) << c.name;
    EXPECT_EQ(warnings(), c.logs) << c.name;
    EXPECT_EQ(sleeps(), c.sleeps) << c.name;
  }
  // A retry count of zero is rejected when the wrapper is built.
  EXPECT_THROW(_db_retry(0), std::invalid_argument);
}

TEST_F(StoreTest, RetriedWriteSleepsWithTheLockFreeThenSucceeds) {
  SkillStore store(db());
  auto conn = raw();
  // The trigger makes every insert of s1 fail until it is dropped.
  fail_writes_of(conn, "s1");
  bool lock_was_free = false;
  // Runs inside the back-off sleep: it checks the write lock can be taken, so waiting between
  // attempts never blocks other writers, then drops the trigger so the second attempt succeeds.
  on_sleep([&] {
    lock_was_free = StoreInternals::write_lock(store).try_lock();
    if (lock_was_free) StoreInternals::write_lock(store).unlock();
    conn.execute("DROP TRIGGER fail_s1");
  });
  run(store.save_skill(make_record("s1")));
  EXPECT_TRUE(lock_was_free);
  // The operation name in the log is the synchronous save the async call wraps.
  EXPECT_EQ(warnings(), (std::vector<std::string>{"WARNING DB _save_skill_sync retry 1/5: boom"}));
  EXPECT_EQ(sleeps(), (std::vector<double>{0.1}));
  EXPECT_TRUE(store.get_skill("s1").has_value());
}

// Each of the five attempts fails on "bad"; the rows written before it must be rolled back every
// time. The later unrelated save shows no open transaction was left on the writer to be committed
// with it.
TEST_F(StoreTest, FailedBatchLeavesNothingBehindAfterAnUnrelatedSave) {
  SkillStore store(db());
  auto conn = raw();
  fail_writes_of(conn, "bad");
  try {
    run(store.save_skills_batch({make_record("good"), make_record("bad")}));
    FAIL();
  } catch (const sql::IntegrityError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(warnings().back(), "ERROR DB _save_skills_batch_sync failed after 5 retries: boom");
  run(store.save_skill(make_record("other")));
  EXPECT_FALSE(store.get_skill("good").has_value());
  EXPECT_TRUE(store.get_skill("other").has_value());
  // The failed batch synced nothing to the vector index; only "other" was synced.
  EXPECT_TRUE(store.vector_calls() == (std::vector<Call>{{"sync", "other"}}));
}

// ----------------------------------------------------------------- saving

TEST_F(StoreTest, SavedRecordsRoundTripAndStoreTheirColumnTexts) {
  SkillRecord plain = make_record("plain");
  // Traps mix an object with non-ASCII text, a string and a number; they are stored as JSON text
  // with ", " separators and the characters written as they are, not escaped.
  plain.traps = {support::Value{{"note", "évite ü"}}, "plain", 3};

  SkillRecord rich = make_record("rich");
  rich.lineage.evolution_type = core::EvolutionType::DERIVED;
  rich.lineage.version = 3;
  rich.lineage.parent_id = "plain";
  rich.lineage.change_summary = "tightened";
  rich.lineage.created_by = "monitor";
  rich.lineage.created_at = dt("2024-04-30T23:59:59.000001-05:30");
  rich.metrics.total_selections = 9;
  rich.metrics.applied_count = 7;
  rich.metrics.completed_count = 5;
  rich.metrics.success_count = 4;
  rich.metrics.consecutive_failures = 2;
  rich.metrics.last_success_at = dt("2024-05-01T08:00:00+00:00");
  rich.metrics.last_failure_at = dt("2024-05-01T09:30:00.5");
  rich.verification_steps = {"run \"x\""};
  core::EnvironmentFingerprint env;
  env.platform = "linux";
  env.custom_tags = {{"scope_agent_id", "agent-1"}};
  rich.environment = env;
  rich.created_at = dt("2024-05-01T10:20:30.123456+02:00");
  rich.updated_at = dt("2024-05-02T00:00:00+00:00");
  rich.is_active = false;
  rich.evolution_locked = true;

  struct Case {
    SkillRecord record;
    std::vector<std::pair<const char*, sql::Cell>> columns;
  };
  // Only the listed columns are checked. Enums are stored as lowercase text, absent times as NULL,
  // flags as 0 or 1, and a time given as 09:30:00.5 is written with six fractional digits
  // (".500000") and no offset, since it had none.
  const Case cases[] = {
      {plain,
       {{"evolution_type", std::string("fix")},
        {"parent_id", nullptr},
        {"lineage_created_at", std::string("2024-01-01T00:00:00")},
        {"last_success_at", nullptr},
        {"last_failure_at", nullptr},
        {"traps", std::string(R"([{"note": "évite ü"}, "plain", 3])")},
        {"verification_steps", std::string("[]")},
        {"environment", nullptr},
        {"is_active", std::int64_t{1}},
        {"evolution_locked", std::int64_t{0}}}},
      {rich,
       {{"evolution_type", std::string("derived")},
        {"version", std::int64_t{3}},
        {"parent_id", std::string("plain")},
        {"lineage_created_at", std::string("2024-04-30T23:59:59.000001-05:30")},
        {"last_success_at", std::string("2024-05-01T08:00:00+00:00")},
        {"last_failure_at", std::string("2024-05-01T09:30:00.500000")},
        {"verification_steps", std::string(R"(["run \"x\""])")},
        {"environment", std::string(R"({"platform": "linux", "custom_tags": {"scope_agent_id": "agent-1"}})")},
        {"created_at", std::string("2024-05-01T10:20:30.123456+02:00")},
        {"is_active", std::int64_t{0}},
        {"evolution_locked", std::int64_t{1}}}},
  };
  SkillStore store(db());
  for (const auto& c : cases) {
    run(store.save_skill(c.record));
    auto row = raw().fetch_one("SELECT * FROM skills WHERE skill_id = ?", {c.record.skill_id});
    ASSERT_TRUE(row);
    for (const auto& [column, value] : c.columns) EXPECT_EQ((*row)[column], value) << c.record.skill_id << column;
    auto back = store.get_skill(c.record.skill_id);
    ASSERT_TRUE(back);
    // describe() renders every field, so equal texts mean the whole record round-trips.
    EXPECT_EQ(describe(*back), describe(c.record));
    EXPECT_EQ(store.is_evolution_locked(c.record.skill_id), c.record.evolution_locked);
  }
  // Replacing a locked, inactive row with an unlocked, active record clears both.
  SkillRecord replaced = rich;
  replaced.is_active = true;
  replaced.evolution_locked = false;
  run(store.save_skill(replaced));
  // A save replaces every column of an existing row, including the active and lock flags.
  EXPECT_EQ(describe(*store.get_skill("rich")), describe(replaced));
}

// The limit is 65536 characters, not bytes: 65536 "é" take 131072 bytes in UTF-8 and are still
// accepted. The size check runs before the closed check, so an oversized save on a closed store
// gets the size message, not the closed one.
TEST_F(StoreTest, ContentLimitCountsCharactersAndComesBeforeTheOpenCheck) {
  struct Case {
    const char* name;
    std::string content;
    bool close_first;
    std::string error;
  };
  std::string accented;
  for (int i = 0; i < 65536; ++i) accented += "é";
  const Case cases[] = {
      {"exactly the limit", std::string(65536, 'a'), false, ""},
      {"one over", std::string(65537, 'a'), false,
       "Skill content too large (65537 chars, max 65536). Reduce the skill size before saving."},
      {"limit in two-byte characters", accented, false, ""},
      {"empty", "", false, ""},
      {"too large on a closed store", std::string(70000, 'a'), true,
       "Skill content too large (70000 chars, max 65536). Reduce the skill size before saving."},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case uses its own file so earlier saves of "s" cannot affect later cases.
    SkillStore store(dir_.path() / ("size" + std::to_string(n++) + ".db"));
    if (c.close_first) store.close();
    std::string error;
    try {
      run(store.save_skill(make_record("s", c.content)));
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(store.get_skill("s")->content, c.content) << c.name;
    } else {
      // A rejected save never reaches the vector index.
      EXPECT_TRUE(store.vector_calls().empty()) << c.name;
    }
  }
  // The batch path applies no size limit: 65537 characters are stored as given.
  SkillStore store(dir_.path() / "batch.db");
  run(store.save_skills_batch({make_record("big", std::string(65537, 'a'))}));
  EXPECT_EQ(store.get_skill("big")->content.size(), 65537u);
}

TEST_F(StoreTest, BatchCommitsAllRowsThenSyncsEachInOrder) {
  SkillStore store(db());
  run(store.save_skills_batch({make_record("a"), make_record("b"), make_record("c")}));
  // All rows are committed first, then each is synced in batch order.
  EXPECT_TRUE(store.vector_calls() == (std::vector<Call>{{"sync", "a"}, {"sync", "b"}, {"sync", "c"}}));

  store.fail_vector_steps_for("e");
  try {
    // All three rows are committed, but syncing stops at the first failure: d and e are recorded,
    // the call for e being the one that threw, and f is never synced, giving 3 + 2 = 5 calls in
    // all.
    run(store.save_skills_batch({make_record("d"), make_record("e"), make_record("f")}));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "vector index unavailable for e");
  }
  for (const char* id : {"d", "e", "f"}) EXPECT_TRUE(store.get_skill(id).has_value()) << id;
  EXPECT_EQ(store.vector_calls().size(), 5u);  // f was not synced

  {
    // This thread already holds the write lock, so an empty batch that tried to take it would
    // block; instead it returns at once and makes no vector call.
    std::lock_guard held(StoreInternals::write_lock(store));  // an empty batch never takes the lock
    run(store.save_skills_batch({}));
  }
  EXPECT_EQ(store.vector_calls().size(), 5u);
}

TEST_F(StoreTest, VectorFailureOfASaveKeepsTheCommittedRow) {
  SkillStore store(db());
  store.fail_vector_steps_for("a");
  // The row is committed before the vector step runs, so the vector error does not undo it.
  EXPECT_THROW(run(store.save_skill(make_record("a"))), std::runtime_error);
  EXPECT_TRUE(store.get_skill("a").has_value());
}

TEST_F(StoreTest, UpdateMetricsTouchesOnlyItsSevenColumns) {
  SkillStore store(db());
  SkillRecord r = make_record("a");
  r.metrics.last_success_at = dt("2024-01-01T00:00:00");
  r.evolution_locked = true;
  run(store.save_skill(r));
  // Full row snapshot used to prove that every column outside the metric set is left alone.
  const auto before = raw().fetch_one("SELECT * FROM skills WHERE skill_id = 'a'").value();

  core::SkillMetrics m;
  m.total_selections = 10;
  m.applied_count = 8;
  m.completed_count = 6;
  m.success_count = 5;
  m.consecutive_failures = 1;
  m.last_failure_at = dt("2024-03-03T03:03:03.000003+00:00");
  // All seven metric columns are overwritten from m, not merged: last_success_at was set before
  // and becomes NULL because m has none.
  run(store.update_metrics("a", m));
  // Updating an unknown id is a silent no-op and creates no row.
  run(store.update_metrics("missing", m));

  const auto after = raw().fetch_one("SELECT * FROM skills WHERE skill_id = 'a'").value();
  const std::set<std::string> changed = {"total_selections", "applied_count", "completed_count", "success_count",
                                         "last_success_at",  "last_failure_at", "consecutive_failures"};
  for (const auto& column : before.keys()) {
    if (changed.count(column) == 0) {
      EXPECT_EQ(after[column], before[column]) << column;
    }
  }
  EXPECT_EQ(after["total_selections"], sql::Cell{std::int64_t{10}});
  EXPECT_EQ(after["last_success_at"], sql::Cell{nullptr});
  EXPECT_EQ(after["last_failure_at"], sql::Cell{std::string("2024-03-03T03:03:03.000003+00:00")});
  EXPECT_FALSE(store.get_skill("missing").has_value());
  // update_metrics makes no vector call; only the initial save's sync appears.
  EXPECT_TRUE(store.vector_calls() == (std::vector<Call>{{"sync", "a"}}));
}

// ------------------------------------------------------------------ reads

TEST_F(StoreTest, ReadsOfMissingAndDeactivatedSkills) {
  SkillStore store(db());
  // An unknown id gives no record and reads as unlocked, without raising.
  EXPECT_FALSE(store.get_skill("nope").has_value());
  EXPECT_FALSE(store.is_evolution_locked("nope"));
  SkillRecord r = make_record("a");
  r.evolution_locked = true;
  run(store.save_skill(r));
  run(store.deactivate_skill("a"));
  auto back = store.get_skill("a");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->is_active);
  // A deactivated skill is still returned by get_skill, and deactivation leaves its lock flag set.
  EXPECT_TRUE(store.is_evolution_locked("a"));
}

// Each case corrupts one column of a fresh row so get_skill fails while decoding it.
// support::type_name reports the error kind: a JSON parse error, an environment that is an array
// instead of an object, an unknown evolution type and an unparsable time.
TEST_F(StoreTest, UnreadableRowsFailOnceWithoutRetry) {
  SkillStore store(db());
  run(store.save_skill(make_record("a")));
  struct Case {
    const char* update;
    std::string kind;
  };
  const Case cases[] = {
      {"UPDATE skills SET traps = 'not json'", "JSONDecodeError"},
      {"UPDATE skills SET environment = '[1]'", "TypeError"},
      {"UPDATE skills SET evolution_type = 'mutate'", "ValueError"},
      {"UPDATE skills SET created_at = 'yesterday'", "ValueError"},
  };
  for (const auto& c : cases) {
    // The rows are cleared through a raw connection that is closed before the store writes again,
    // so the resave starts from an empty table.
    auto conn = raw();
    conn.execute("DELETE FROM skills");
    conn.close();
    run(store.save_skill(make_record("a")));
    raw().execute(c.update);
    try {
      store.get_skill("a");
      ADD_FAILURE() << c.update;
    } catch (const std::exception& e) {
      EXPECT_EQ(support::type_name(e), c.kind) << c.update;
    }
  }
  // Decoding errors are not retried: no warning and no sleep are recorded across all cases.
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(sleeps().empty());
  raw().execute("UPDATE skills SET created_at = 'yesterday'");
  try {
    store.get_skill("a");
  } catch (const std::invalid_argument& e) {
    // A bad time text fails with invalid_argument naming the rejected text.
    EXPECT_STREQ(e.what(), "Invalid isoformat string: 'yesterday'");
  }
}

TEST_F(StoreTest, EnvironmentEmptyNullOrBlankReadsAsNone) {
  SkillStore store(db());
  run(store.save_skill(owned_record("a", "agent")));
  // Each of these stored texts (an empty object, JSON null, an empty string) reads back as no
  // environment.
  for (const char* text : {"{}", "null", ""}) {
    raw().execute("UPDATE skills SET environment = ?", {std::string(text)});
    EXPECT_FALSE(store.get_skill("a")->environment.has_value()) << text;
  }
}

TEST_F(StoreTest, RowWithoutTheMigratedColumnsMapsToDefaults) {
  SkillStore store(db());
  // Only the 21 columns of a table that predates migration are present in this row.
  auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{
      "skill_id", "name", "description", "content", "path", "evolution_type", "version", "parent_id",
      "change_summary", "lineage_created_at", "lineage_created_by", "total_selections", "applied_count",
      "completed_count", "success_count", "last_success_at", "last_failure_at", "consecutive_failures",
      "created_at", "updated_at", "is_active"});
  const std::string t = "2024-01-01T00:00:00";
  // is_active holds 5 and last_success_at an empty string, to check how the mapping treats those
  // values.
  sql::Row row(names, {std::string("a"), std::string("A"), std::string(""), std::string("c"), std::string(""),
                       std::string("fix"), std::int64_t{1}, nullptr, std::string(""), t, std::string(""),
                       std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, std::string(""), nullptr,
                       std::int64_t{0}, t, t, std::int64_t{5}});
  // Missing columns map to defaults, any nonzero is_active reads as active, and an empty time text
  // reads as absent.
  const SkillRecord r = store._row_to_record(row);
  EXPECT_TRUE(r.traps.empty());
  EXPECT_TRUE(r.verification_steps.empty());
  EXPECT_FALSE(r.environment.has_value());
  EXPECT_FALSE(r.evolution_locked);
  EXPECT_TRUE(r.is_active);
  EXPECT_FALSE(r.metrics.last_success_at.has_value());
}

TEST_F(StoreTest, ReadsProceedWhileTheWriteLockIsHeld) {
  SkillStore store(db());
  run(store.save_skill(make_record("a")));
  // Holding the write lock does not stall reads, because reads go through their own reader
  // connection and never take this lock.
  std::lock_guard held(StoreInternals::write_lock(store));
  EXPECT_TRUE(store.get_skill("a").has_value());
  EXPECT_FALSE(store.is_evolution_locked("a"));
  EXPECT_EQ(store.get_active_skills().size(), 1u);
}

TEST_F(StoreTest, QueriesListActiveSkillsAndLoadAnyRecord) {
  SkillStore store(db());
  // Saved in the order b, a, c, then c is deactivated.
  run(store.save_skills_batch({make_record("b"), make_record("a"), make_record("c")}));
  run(store.deactivate_skill("c"));
  std::vector<std::string> ids;
  for (const auto& r : store.get_active_skills()) ids.push_back(r.skill_id);
  // Only active skills are listed, and they come back as a, b rather than in save order.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  // load_record returns inactive records too, and no record for an unknown id.
  ASSERT_TRUE(store.load_record("c").has_value());
  EXPECT_FALSE(store.load_record("c")->is_active);
  EXPECT_FALSE(store.load_record("zzz").has_value());
}

// ---------------------------------------------------------- state changes

TEST_F(StoreTest, StateChangesTouchOnlyTheirColumnAndTheVectorIndexWhereDue) {
  enum class Op { deactivate, lock, unlock, remove };
  // vector_steps are the calls expected after the initial sync: deactivate and delete remove the
  // id from the vector index even when the id is unknown, while lock changes never touch it.
  struct Case {
    const char* name;
    Op op;
    std::string target;
    std::vector<Call> vector_steps;  // after the initial sync
  };
  const Case cases[] = {
      {"deactivate", Op::deactivate, "s", {{"delete", "s"}}},
      {"deactivate unknown", Op::deactivate, "nope", {{"delete", "nope"}}},
      {"lock", Op::lock, "s", {}},
      {"unlock", Op::unlock, "s", {}},
      {"lock unknown", Op::lock, "nope", {}},
      {"delete", Op::remove, "s", {{"delete", "s"}}},
      {"delete unknown", Op::remove, "nope", {{"delete", "nope"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file so the single row is unaffected by earlier cases.
    SkillStore store(dir_.path() / ("state" + std::to_string(n++) + ".db"));
    SkillRecord r = make_record("s");
    // The row starts locked only in the unlock case, so unlocking really changes the stored value.
    r.evolution_locked = c.op == Op::unlock;
    run(store.save_skill(r));
    auto conn = sql::Connection::open(store.db_path().string());
    const auto before = conn.fetch_one("SELECT * FROM skills").value();
    switch (c.op) {
      case Op::deactivate: run(store.deactivate_skill(c.target)); break;
      case Op::lock: run(store.set_evolution_lock(c.target, true)); break;
      case Op::unlock: run(store.set_evolution_lock(c.target, false)); break;
      case Op::remove: run(store.delete_skill(c.target)); break;
    }
    auto after = conn.fetch_one("SELECT * FROM skills");
    if (c.op == Op::remove && c.target == "s") {
      EXPECT_FALSE(after.has_value()) << c.name;
    } else {
      ASSERT_TRUE(after) << c.name;
      // Every column is compared, so a change goes only to the one expected column; updated_at,
      // for one, stays the same.
      for (const auto& column : before.keys()) {
        sql::Cell expected = before[column];
        if (c.target == "s" && column == "is_active" && c.op == Op::deactivate) expected = std::int64_t{0};
        if (c.target == "s" && column == "evolution_locked" && c.op == Op::lock) expected = std::int64_t{1};
        if (c.target == "s" && column == "evolution_locked" && c.op == Op::unlock) expected = std::int64_t{0};
        EXPECT_EQ((*after)[column], expected) << c.name << " " << column;
      }
    }
    std::vector<Call> expected_calls = {{"sync", "s"}};
    expected_calls.insert(expected_calls.end(), c.vector_steps.begin(), c.vector_steps.end());
    EXPECT_TRUE(store.vector_calls() == expected_calls) << c.name;
  }
}

TEST_F(StoreTest, DeleteRemovesOnlyThatSkillsJournalRowsAlsoWithForeignKeysOn) {
  SkillStore store(db());
  run(store.save_skills_batch({make_record("a"), make_record("b")}));
  for (const char* id : {"a", "b"}) {
    core::ExecutionAnalysis analysis;
    analysis.skill_id = id;
    analysis.task_id = "t";
    analysis.analyzed_at = dt("2024-01-01T00:00:00");
    run(store.save_analysis(analysis));
    run(store.save_evolution_rejection(id, "metric_monitor", "fix", "no"));
    run(store.add_evolution_constraint(id, "keep it short"));
  }
  // SQLite leaves foreign-key checks off on each connection by default; turning them on for the
  // writer checks that delete removes a skill's journal rows before the skill row itself.
  StoreInternals::writer(store).execute("PRAGMA foreign_keys = ON");
  run(store.delete_skill("a"));
  auto conn = raw();
  // Each of the four tables must hold only b's rows after a is deleted.
  for (const char* table : {"skills", "execution_analyses", "evolution_rejections", "evolution_constraints"}) {
    std::vector<std::string> ids;
    for (const auto& row : conn.execute(std::string("SELECT skill_id FROM ") + table)) {
      ids.push_back(sql::as_text(row[0]));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"b"})) << table;
  }
}

TEST_F(StoreTest, VectorRemovalFailureArrivesAfterTheCommit) {
  SkillStore store(db());
  run(store.save_skills_batch({make_record("a"), make_record("b")}));
  store.fail_vector_steps_for("a");
  store.fail_vector_steps_for("b");
  // The deactivation is committed before the vector removal fails, so the row stays inactive even
  // though the call throws.
  EXPECT_THROW(run(store.deactivate_skill("a")), std::runtime_error);
  EXPECT_FALSE(store.get_skill("a")->is_active);
  // Likewise the delete is committed, so the row is gone despite the error.
  EXPECT_THROW(run(store.delete_skill("b")), std::runtime_error);
  EXPECT_FALSE(store.get_skill("b").has_value());
}

// ------------------------------------------------------ agent-scoped deletion

TEST_F(StoreTest, AgentDeletionRemovesSkillFilesOnlyWhereSafe) {
  // canonical() resolves links in the temporary path, so the absolute paths the store compares and
  // logs match the text built here.
  const fs::path root = fs::canonical(dir_.path());
  const std::string out = (root / "outside").string();
  // path is the record's stored path; make, gone and kept are paths below the root; logs are the
  // expected warnings.
  struct Case {
    std::string path;
    std::vector<const char*> make;       // files to create below the root
    std::vector<const char*> gone;       // paths below the root removed afterwards
    std::vector<const char*> kept;       // paths below the root still there
    std::vector<std::string> logs;       // store warnings; "{out}" is root/outside
  };
  // A path ending in SKILL.md removes its whole parent folder, after normalising "./" and "//",
  // unless that folder is ".", is named workspace or skills, lies outside the working directory
  // (through "..", an absolute path or a linked folder) or holds the store's database. Any other
  // file name removes only that file, unless it is a folder, lies outside, is a symbolic link or
  // is the database itself. An empty or missing path and a path with a NUL byte delete nothing and
  // log nothing.
  const Case cases[] = {
      {"a/b/SKILL.md", {"work/a/b/SKILL.md", "work/a/b/ref.txt"}, {"work/a/b"}, {"work/a"}, {}},
      {"./a//b/SKILL.md", {"work/a/b/SKILL.md"}, {"work/a/b"}, {"work/a"}, {}},
      {"x/workspace/SKILL.md", {"work/x/workspace/SKILL.md"}, {}, {"work/x/workspace/SKILL.md"},
       {"WARNING Skipping rmtree on unsafe path: x/workspace"}},
      {"x/skills/SKILL.md", {"work/x/skills/SKILL.md"}, {}, {"work/x/skills/SKILL.md"},
       {"WARNING Skipping rmtree on unsafe path: x/skills"}},
      {"SKILL.md", {"work/SKILL.md"}, {}, {"work/SKILL.md"}, {"WARNING Skipping rmtree on unsafe path: ."}},
      {"notes/tips.md", {"work/notes/tips.md"}, {"work/notes/tips.md"}, {"work/notes"}, {}},
      {"a/skill.md", {"work/a/skill.md", "work/a/other.md"}, {"work/a/skill.md"}, {"work/a/other.md"}, {}},
      {"somedir", {"work/somedir/inner.txt"}, {}, {"work/somedir/inner.txt"},
       {"WARNING Failed to physical delete skill s1 at somedir: [Errno 21] Is a directory: 'somedir'"}},
      {"", {}, {}, {}, {}},
      {"missing/file.md", {}, {}, {}, {}},
      {std::string("victim.txt\0.bak", 15), {"work/victim.txt"}, {}, {"work/victim.txt"}, {}},
      {"../outside/SKILL.md", {"outside/SKILL.md"}, {}, {"outside/SKILL.md"},
       {"WARNING Skipping rmtree on unsafe path: ../outside"}},
      {"{out}/SKILL.md", {"outside/SKILL.md"}, {}, {"outside/SKILL.md"},
       {"WARNING Skipping rmtree on unsafe path: {out}"}},
      {"link/SKILL.md", {"outside/SKILL.md"}, {}, {"outside/SKILL.md", "work/link"},
       {"WARNING Skipping rmtree on unsafe path: link"}},
      {"{out}/hosts", {"outside/hosts"}, {}, {"outside/hosts"},
       {"WARNING Failed to physical delete skill s1 at {out}/hosts: Refusing to delete '{out}/hosts': it is not "
        "inside the working directory"}},
      {"filelink.md", {"outside/hosts"}, {}, {"outside/hosts", "work/filelink.md"},
       {"WARNING Failed to physical delete skill s1 at filelink.md: Refusing to delete 'filelink.md': it is a "
        "symbolic link"}},
      {"data/SKILL.md", {"work/data/SKILL.md"}, {}, {"work/data/SKILL.md", "work/data/skills.db"},
       {"WARNING Skipping rmtree on unsafe path: data"}},
      {"data/skills.db", {}, {}, {"work/data/skills.db"},
       {"WARNING Failed to physical delete skill s1 at data/skills.db: Refusing to delete 'data/skills.db': it is "
        "the skill database"}},
  };
  // Replaces every {out} marker with the absolute outside folder so the expected paths and logs
  // match what the store prints.
  auto fill = [&](std::string text) {
    for (std::size_t at; (at = text.find("{out}")) != std::string::npos;) text.replace(at, 5, out);
    return text;
  };
  for (const auto& c : cases) {
    // Each case starts from fresh work and outside folders, the store's data folder and two links:
    // work/link points to the outside folder and work/filelink.md to the outside file hosts.
    fs::remove_all(root / "work");
    fs::remove_all(root / "outside");
    fs::create_directories(root / "work" / "data");
    fs::create_directories(root / "outside");
    for (const char* f : c.make) write_file(root / f);
    fs::create_symlink(root / "outside", root / "work" / "link");
    fs::create_symlink(root / "outside" / "hosts", root / "work" / "filelink.md");
    ScopedCwd cwd(root / "work");
    // The database path is relative to the working directory, so "data" is the folder that holds
    // the database.
    SkillStore store(fs::path("data") / "skills.db");
    run(store.save_skill(owned_record("s1", "agent-7", fill(c.path))));
    capture_.clear();
    // The record is deleted and counted in every case, whatever happens to its files, and file
    // problems are logged as warnings rather than raised.
    EXPECT_EQ(run(store.delete_skills_by_agent("agent-7")), 1) << c.path;
    std::vector<std::string> logs;
    for (const auto& l : c.logs) logs.push_back(fill(l));
    EXPECT_EQ(warnings(), logs) << c.path;
    // symlink_status checks a link itself, not its target, so a kept link counts as present even
    // when it points outside.
    for (const char* p : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(root / p))) << c.path << " " << p;
    for (const char* p : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(root / p))) << c.path << " " << p;
    EXPECT_FALSE(store.get_skill("s1").has_value()) << c.path;
    EXPECT_TRUE(store.vector_calls() == (std::vector<Call>{{"sync", "s1"}, {"delete", "s1"}})) << c.path;
    store.close();
  }
}

TEST_F(StoreTest, AgentDeletionSelectsOnlyThatAgentsSkillsActiveOrNot) {
  SkillStore store(db());
  // Owned records carry an owner tag in their environment; an inactive record still belongs to its
  // owner.
  SkillRecord inactive = owned_record("own2", "A");
  inactive.is_active = false;
  SkillRecord platform_only = make_record("plain-env");
  platform_only.environment = core::EnvironmentFingerprint{};
  platform_only.environment->platform = "linux";
  SkillRecord other_tag = make_record("other-tag");
  other_tag.environment = core::EnvironmentFingerprint{};
  other_tag.environment->custom_tags = {{"team", "A"}};
  // Besides the owner's two records there are records of another owner, an owner id that contains
  // a NUL byte, and records without an environment, with only a platform, or with a different tag
  // holding the same value "A".
  run(store.save_skills_batch({owned_record("own1", "A"), inactive, owned_record("theirs", "B"),
                               owned_record("nul-owner", std::string("A\0B", 3)), make_record("no-env"),
                               platform_only, other_tag}));
  EXPECT_EQ(run(store.delete_skills_by_agent("nobody")), 0);
  // Only own1 and own2 match: the match is exact on the owner tag, so "A" neither matches "A\0B"
  // nor the other tag holding "A".
  EXPECT_EQ(run(store.delete_skills_by_agent("A")), 2);
  std::vector<std::string> left;
  for (const auto& row : raw().execute("SELECT skill_id FROM skills ORDER BY skill_id")) {
    left.push_back(sql::as_text(row[0]));
  }
  EXPECT_EQ(left, (std::vector<std::string>{"no-env", "nul-owner", "other-tag", "plain-env", "theirs"}));
  // The owner whose id holds a NUL byte deletes its own skill, and only that.
  EXPECT_EQ(run(store.delete_skills_by_agent(std::string("A\0B", 3))), 1);
  EXPECT_FALSE(store.get_skill("nul-owner").has_value());
  EXPECT_TRUE(store.get_skill("theirs").has_value());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(StoreTest, AgentDeletionFailsOnAMalformedEnvironmentBeforeTouchingAnything) {
  SkillStore store(db());
  run(store.save_skill(owned_record("s1", "A")));
  run(store.save_skill(owned_record("s2", "A")));
  // Only s2's environment is corrupted; s1 is valid and owned by the same agent.
  raw().execute("UPDATE skills SET environment = 'not json' WHERE skill_id = 's2'");
  try {
    run(store.delete_skills_by_agent("A"));
    FAIL();
  } catch (const sql::OperationalError& e) {
    // The owner lookup fails as a database OperationalError before any row is deleted, so s1
    // survives.
    EXPECT_STREQ(e.what(), "malformed JSON");
  }
  EXPECT_TRUE(store.get_skill("s1").has_value());
  EXPECT_TRUE(warnings().empty());  // the lookup is not retried
}

TEST_F(StoreTest, AgentDeletionStopsAtTheFirstFailingDelete) {
  SkillStore store(db());
  run(store.save_skill(owned_record("s1", "A")));
  run(store.save_skill(owned_record("s2", "A")));
  run(store.save_skill(owned_record("s3", "A")));
  run(store.add_evolution_constraint("s2", "lesson"));
  auto conn = raw();
  // Deleting s2 fails on every attempt while s1 and s3 delete normally.
  fail_writes_of(conn, "s2", "DELETE");
  try {
    run(store.delete_skills_by_agent("A"));
    FAIL();
  } catch (const sql::IntegrityError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // Skills are deleted one at a time in id order and the loop stops at the first failure: s1 is
  // gone, s2 remains and s3 was never tried.
  EXPECT_FALSE(store.get_skill("s1").has_value());
  EXPECT_TRUE(store.get_skill("s2").has_value());
  EXPECT_TRUE(store.get_skill("s3").has_value());
  // s2's constraint rows survive, so each skill's deletion, journal rows included, is rolled back
  // together when it fails.
  EXPECT_EQ(store.get_evolution_constraints("s2"), (std::vector<std::string>{"lesson"}));  // rolled back whole
  // Four sleeps mean the failing delete was tried five times before its error propagated.
  EXPECT_EQ(sleeps().size(), 4u);
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::db
