/*
 * Checks the SQLite wrapper against the contract its header states. The error tests compare type
 * names and what() texts rather than catching by type, so a single table can cover many result
 * codes. The connection, transaction and cell tests each open a fresh ":memory:" database, which
 * lives only as long as that connection, so no test sees another's tables.
 */
#include "support/sqlite.hpp"

#include <sqlite3.h>

#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

namespace support::sqlite {
namespace {

// The error kind thrown for a result code, as its printed type name.
std::string kind_for(int code) {
  // throw_for_code never returns, so the value is whichever catch clause matched; any other
  // exception type propagates and fails the test.
  try {
    throw_for_code(code, "msg");
  } catch (const std::bad_alloc&) {
    // A label used only by this test: SQLITE_NOMEM surfaces as std::bad_alloc, which has no
    // type_name().
    return "MemoryError";
  } catch (const Error& e) {
    return e.type_name();
  }
  return "none";
}

TEST(SqliteErrors, ResultCodesMapToTheHostKinds) {
  struct Case {
    int code;
    const char* kind;
  };
  // SQLITE_IOERR_READ and SQLITE_CONSTRAINT_TRIGGER are extended codes that must map like their
  // primary codes; SQLITE_FORMAT is in no listed group, so it falls to the DatabaseError default.
  const Case cases[] = {
      {SQLITE_ERROR, "OperationalError"},       {SQLITE_BUSY, "OperationalError"},
      {SQLITE_LOCKED, "OperationalError"},      {SQLITE_READONLY, "OperationalError"},
      {SQLITE_IOERR_READ, "OperationalError"},  {SQLITE_FULL, "OperationalError"},
      {SQLITE_CANTOPEN, "OperationalError"},    {SQLITE_ABORT, "OperationalError"},
      {SQLITE_CONSTRAINT, "IntegrityError"},    {SQLITE_CONSTRAINT_TRIGGER, "IntegrityError"},
      {SQLITE_MISMATCH, "IntegrityError"},      {SQLITE_CORRUPT, "DatabaseError"},
      {SQLITE_TOOBIG, "DataError"},             {SQLITE_INTERNAL, "InternalError"},
      {SQLITE_MISUSE, "InterfaceError"},        {SQLITE_RANGE, "InterfaceError"},
      {SQLITE_NOMEM, "MemoryError"},            {SQLITE_FORMAT, "DatabaseError"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_for(c.code), c.kind) << c.code;
}

TEST(SqliteErrors, InterfaceErrorIsNotADatabaseError) {
  // If InterfaceError derived from DatabaseError, the inner catch would see it first and fail the
  // test, so this checks the two branches stay separate.
  EXPECT_THROW(
      {
        try {
          throw_for_code(SQLITE_MISUSE, "misuse");
        } catch (const DatabaseError&) {
          FAIL() << "an interface error must not be a database error";
        }
      },
      InterfaceError);
}

TEST(SqliteConnection, RowsReadByNameAndByPosition) {
  Connection conn = Connection::open(":memory:");
  conn.execute("CREATE TABLE t (id INTEGER, name TEXT, score REAL, note TEXT)");
  // Binds one value of each cell kind; nullptr binds SQL NULL, and "é" checks that multi-byte text
  // survives the round trip.
  conn.execute("INSERT INTO t VALUES (?, ?, ?, ?)", {std::int64_t{7}, std::string("é"), 0.5, nullptr});
  auto row = conn.fetch_one("SELECT * FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->keys(), (std::vector<std::string>{"id", "name", "score", "note"}));
  EXPECT_EQ(as_integer((*row)[0]), 7);
  EXPECT_EQ(as_text((*row)["name"]), "é");
  // Column lookup by name ignores ASCII case, so "NAME" finds "name".
  EXPECT_EQ(as_text((*row)["NAME"]), "é");
  EXPECT_EQ(as_real((*row)["score"]), 0.5);
  EXPECT_TRUE(is_null((*row)["note"]));
  EXPECT_EQ(row->get("missing"), nullptr);
  EXPECT_THROW((*row)["missing"], std::out_of_range);
  // Index 4 is one past the four columns.
  EXPECT_THROW((*row)[4], std::out_of_range);
  // An integer cell read as text throws rather than converting.
  EXPECT_THROW(as_text((*row)["id"]), support::TypeError);
  EXPECT_FALSE(conn.fetch_one("SELECT * FROM t WHERE id = ?", {std::int64_t{8}}).has_value());
}

TEST(SqliteConnection, StatementErrorsCarrySqliteTexts) {
  Connection conn = Connection::open(":memory:");
  conn.execute("CREATE TABLE t (x TEXT NOT NULL)");
  conn.execute(
      "CREATE TRIGGER no_bad BEFORE INSERT ON t WHEN NEW.x = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  struct Case {
    std::function<void()> run;
    std::string kind;
    std::string text;
  };
  // The trigger's RAISE(ABORT, ...) must come out as an IntegrityError carrying only the trigger's
  // own text, just like a NOT NULL failure.
  const Case cases[] = {
      {[&] { conn.execute("INSERT INTO t VALUES (?)", {std::string("bad")}); }, "IntegrityError", "boom"},
      {[&] { conn.execute("INSERT INTO t VALUES (?)", {nullptr}); }, "IntegrityError",
       "NOT NULL constraint failed: t.x"},
      {[&] { conn.execute("SELECT * FROM nowhere"); }, "OperationalError", "no such table: nowhere"},
      {[&] { conn.execute("SELECT 1; SELECT 2"); }, "ProgrammingError",
       "You can only execute one statement at a time."},
      {[&] { conn.execute("SELECT ?", {}); }, "ProgrammingError",
       "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 supplied."},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      // ADD_FAILURE is used rather than FAIL so the loop goes on to the remaining cases.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.type_name(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(SqliteConnection, ClosedConnectionRaisesProgrammingErrorWithoutTouchingTheHandle) {
  Connection conn = Connection::open(":memory:");
  conn.close();
  conn.close();  // idempotent
  EXPECT_FALSE(conn.is_open());
  try {
    conn.execute("SELECT 1");
    FAIL();
  } catch (const ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "Cannot operate on a closed database.");
  }
  // commit would be a no-op on an open connection in autocommit, so this shows the closed-handle
  // check runs first.
  EXPECT_THROW(conn.commit(), ProgrammingError);
  EXPECT_THROW(conn.execute_script("SELECT 1;"), ProgrammingError);
}

TEST(SqliteConnection, OpenInMissingFolderFailsAsOperational) {
  try {
    Connection::open("/nonexistent-folder-for-test/x.db");
    FAIL();
  } catch (const OperationalError& e) {
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
}

TEST(SqliteTransaction, LeavingWithoutCommitRollsBack) {
  Connection conn = Connection::open(":memory:");
  conn.execute("CREATE TABLE t (x INTEGER)");
  try {
    Transaction tx(conn);
    // Both inserts run inside the transaction and must vanish together on rollback.
    conn.execute_many("INSERT INTO t VALUES (?)", {{std::int64_t{1}}, {std::int64_t{2}}});
    EXPECT_TRUE(conn.in_transaction());
    // Leaves the scope without commit(), so the Transaction destructor rolls back.
    throw std::runtime_error("stop");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.execute("SELECT * FROM t").size(), 0u);
  {
    Transaction tx(conn);
    conn.execute("INSERT INTO t VALUES (3)");
    // Commits before the scope ends, so the destructor must not undo the insert.
    tx.commit();
  }
  EXPECT_EQ(conn.execute("SELECT * FROM t").size(), 1u);
}

TEST(SqliteConnection, ScriptRunsEveryStatementAndTruthFollowsSqlite) {
  Connection conn = Connection::open(":memory:");
  // The leading and trailing newlines check that whitespace around the statements is accepted;
  // sqlite_master then holds one row per table.
  conn.execute_script("\nCREATE TABLE a (x);\nCREATE TABLE b (y);\n");
  EXPECT_EQ(conn.execute("SELECT name FROM sqlite_master ORDER BY name").size(), 2u);
  EXPECT_FALSE(truth(Cell{nullptr}));
  EXPECT_FALSE(truth(Cell{std::int64_t{0}}));
  EXPECT_TRUE(truth(Cell{std::int64_t{2}}));
  // A non-integer real is still a non-zero number and therefore true.
  EXPECT_TRUE(truth(Cell{0.5}));
}

TEST(SqliteCells, StoredTextIsTrueOnlyAsANonZeroNumberAndCellsRoundTripThroughJson) {
  EXPECT_TRUE(truth(Cell{std::string("2")}));
  EXPECT_FALSE(truth(Cell{std::string("0")}));
  // A text counts as true only when it reads as a non-zero number; "yes" and "" read as no number.
  EXPECT_FALSE(truth(Cell{std::string("yes")}));
  EXPECT_FALSE(truth(Cell{std::string()}));
  for (const Cell& cell : {Cell{nullptr}, Cell{std::int64_t{-7}}, Cell{2.5}, Cell{std::string("t")}}) {
    // dump() prints the JSON form when a round trip fails.
    EXPECT_EQ(to_cell(to_value(cell)), cell) << to_value(cell).dump();
  }
  // to_cell turns true into the integer 1, so it does not round-trip back to a boolean.
  EXPECT_EQ(to_cell(Value(true)), Cell{std::int64_t{1}});
  EXPECT_THROW(to_cell(Value::array()), TypeError);
}

}  // namespace
}  // namespace support::sqlite
