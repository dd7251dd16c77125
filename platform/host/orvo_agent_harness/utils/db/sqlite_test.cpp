#include "orvo_agent_harness/utils/db/sqlite.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fs.hpp"

namespace orvo_agent_harness::utils::db {
namespace {

namespace fs = std::filesystem;
namespace sql = support::sqlite;

// Writes in binary mode, and the temporary stream closes at the end of the statement, so the file
// is complete before the code under test reads it.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(CleanupOrphanWal, RemovesCompanionsOnlyBesideAMissingOrEmptyMainFile) {
  struct Case {
    const char* name;
    bool main_exists;
    std::string main_content;
    int removed;
  };
  // Any non-empty content keeps the companions, because only the size is checked; the text need
  // not be a valid database.
  const Case cases[] = {
      {"missing main file", false, "", 2},
      {"empty main file", true, "", 2},
      {"main file with content", true, "SQLite format 3", 0},
  };
  for (const auto& c : cases) {
    support::TempDir dir("orvo-wal");
    const fs::path db = dir.path() / "skills.db";
    if (c.main_exists) write_file(db, c.main_content);
    write_file(dir.path() / "skills.db-wal", "stale log");
    write_file(dir.path() / "skills.db-shm", "stale index");
    EXPECT_EQ(cleanup_orphan_wal(db), c.removed) << c.name;
    EXPECT_EQ(fs::exists(dir.path() / "skills.db-wal"), c.removed == 0) << c.name;
    EXPECT_EQ(fs::exists(dir.path() / "skills.db-shm"), c.removed == 0) << c.name;
    // The cleanup only ever touches the companions, so the main file exists exactly when the case
    // created it.
    EXPECT_EQ(fs::exists(db), c.main_exists) << c.name;
  }
}

TEST(HardenConnection, WriterGetsWalAndReaderRefusesWrites) {
  support::TempDir dir("orvo-harden");
  const fs::path db = dir.path() / "x.db";
  sql::Connection writer = sql::Connection::open(db.string());
  harden_connection_sync(writer, SQLiteProfile{}, db);
  EXPECT_EQ(sql::as_text(writer.execute("PRAGMA journal_mode")[0][0]), "wal");
  EXPECT_EQ(sql::as_integer(writer.execute("PRAGMA busy_timeout")[0][0]), 30000);
  EXPECT_EQ(sql::as_integer(writer.execute("PRAGMA cache_size")[0][0]), -16000);
  // 2 is SQLite's code for temp_store MEMORY.
  EXPECT_EQ(sql::as_integer(writer.execute("PRAGMA temp_store")[0][0]), 2);
  // Foreign keys stay off because hardening never turns them on.
  EXPECT_EQ(sql::as_integer(writer.execute("PRAGMA foreign_keys")[0][0]), 0);
  writer.execute("CREATE TABLE t (x)");

  sql::Connection reader = sql::Connection::open(db.string());
  SQLiteProfile ro;
  ro.read_only = true;
  harden_connection_sync(reader, ro, db);
  // The reader can still read the table the writer created; only writes are refused.
  EXPECT_EQ(reader.execute("SELECT * FROM t").size(), 0u);
  try {
    reader.execute("INSERT INTO t VALUES (1)");
    FAIL();
  } catch (const sql::OperationalError& e) {
    EXPECT_STREQ(e.what(), "attempt to write a readonly database");
  }
}

TEST(CheckpointTruncate, EmptiesTheLogAndFailsInsideATransaction) {
  support::TempDir dir("orvo-ckpt");
  const fs::path db = dir.path() / "x.db";
  sql::Connection conn = sql::Connection::open(db.string());
  harden_connection_sync(conn, SQLiteProfile{}, db);
  conn.execute("CREATE TABLE t (x)");
  conn.execute("INSERT INTO t VALUES (1)");
  // The insert commits into the write-ahead log, so the log file is non-empty before the
  // checkpoint.
  EXPECT_GT(fs::file_size(dir.path() / "x.db-wal"), 0u);
  checkpoint_truncate_sync(conn);
  EXPECT_EQ(fs::file_size(dir.path() / "x.db-wal"), 0u);
  // With an immediate transaction open on the same connection, the checkpoint fails with
  // OperationalError.
  conn.begin_immediate();
  EXPECT_THROW(checkpoint_truncate_sync(conn), sql::OperationalError);
}

}  // namespace
}  // namespace orvo_agent_harness::utils::db
