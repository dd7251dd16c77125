// A thin RAII wrapper over the SQLite C API with the host's error kinds.
//
// One Connection owns one database handle; statements are prepared, bound
// with parameters, stepped and finalized inside a single call, so no
// statement outlives the call that made it. Result codes become exceptions:
//
//   Error (support::HostError)
//   ├── InterfaceError      SQLITE_MISUSE, SQLITE_RANGE: wrong use of the API
//   └── DatabaseError       SQLITE_CORRUPT and any code not listed here
//       ├── OperationalError  ERROR, PERM, ABORT, BUSY, LOCKED, READONLY,
//       │                     INTERRUPT, IOERR, FULL, CANTOPEN, PROTOCOL,
//       │                     EMPTY, SCHEMA ("database is locked", ...)
//       ├── IntegrityError    CONSTRAINT, MISMATCH (a trigger's RAISE too)
//       ├── ProgrammingError  a statement on a closed connection, more than
//       │                     one statement in execute, wrong parameter count
//       ├── DataError         TOOBIG
//       └── InternalError     INTERNAL, NOTFOUND
//   SQLITE_NOMEM throws std::bad_alloc.
//
// what() is SQLite's own message for the failure (sqlite3_errmsg), e.g.
// "database is locked", or the fixed texts given below.
// A Connection is not internally locked: callers that share one between
// threads serialize its use themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/errors.hpp"
#include "support/value.hpp"

struct sqlite3;

namespace support::sqlite {

// Base of the database layer's errors. code() is SQLite's extended result
// code (0 for errors the wrapper detects itself).
class Error : public HostError {
 public:
  Error(const std::string& message, int code) : HostError(message), code_(code) {}
  int code() const { return code_; }
  std::string type_name() const override { return "Error"; }

 private:
  int code_;
};

class InterfaceError : public Error {
 public:
  using Error::Error;
  std::string type_name() const override { return "InterfaceError"; }
};

class DatabaseError : public Error {
 public:
  using Error::Error;
  std::string type_name() const override { return "DatabaseError"; }
};

class OperationalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  std::string type_name() const override { return "OperationalError"; }
};

class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  std::string type_name() const override { return "IntegrityError"; }
};

class ProgrammingError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  std::string type_name() const override { return "ProgrammingError"; }
};

class DataError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  std::string type_name() const override { return "DataError"; }
};

class InternalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
  std::string type_name() const override { return "InternalError"; }
};

// Throws the error kind for the SQLite result code `code` (primary or
// extended) with `message` as its text; std::bad_alloc for SQLITE_NOMEM.
// REQUIRES: code is not SQLITE_OK, SQLITE_ROW or SQLITE_DONE.
[[noreturn]] void throw_for_code(int code, const std::string& message);

// One SQL value: NULL, a 64-bit integer, a real number or a text (BLOB
// columns read as their bytes in a text).
using Cell = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Builds a text cell, or NULL when `text` is absent.
Cell text_or_null(const std::optional<std::string>& text);

// One result row: its cells by position and by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells);

  std::size_t size() const { return cells_.size(); }
  // The column names, in result order.
  const std::vector<std::string>& keys() const { return *names_; }
  // Whether a column has this name (ASCII case-insensitive, as SQLite
  // compares column names).
  bool contains(std::string_view name) const;
  // The cell at `index`. Throws std::out_of_range("Row index out of range").
  const Cell& operator[](std::size_t index) const;
  // The cell of the first column named `name`.
  // Throws std::out_of_range("No item with that key").
  const Cell& operator[](std::string_view name) const;
  // The cell of column `name`, or null when there is no such column.
  const Cell* get(std::string_view name) const;

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Cell> cells_;
};

// A SQL value, for reading a cell of a known kind. Each throws
// support::TypeError("expected <kind> column value, got <kind>") when the
// cell holds another kind (NULL included).
std::int64_t as_integer(const Cell& cell);
double as_real(const Cell& cell);  // integers are widened
const std::string& as_text(const Cell& cell);
bool is_null(const Cell& cell);
// The truth of a stored value, the one reading of every flag a table keeps
// as an integer: a non-zero number is true; NULL and zero are false; a text
// is true when it reads as a non-zero number (SQLite's reading), so a text
// that is no number is false.
bool truth(const Cell& cell);

// A cell as a JSON value: NULL as null, an integer, a real number or a text
// as itself.
Value to_value(const Cell& cell);
// The cell that to_value gave `value` for; a boolean reads as the integer 1
// or 0. Throws support::TypeError for a list or an object, which no cell
// holds.
Cell to_cell(const Value& value);

// An open database connection, or a closed one. Move-only; the destructor
// closes an open handle (errors ignored).
class Connection {
 public:
  Connection() = default;  // closed
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens (creating when missing) the database file at `path`, usable from
  // any thread, with a wait of `timeout_seconds` for a lock held by another
  // connection before a statement fails as "database is locked".
  // Throws OperationalError ("unable to open database file") when the file
  // cannot be opened, e.g. its folder does not exist. No handle leaks.
  static Connection open(const std::string& path, double timeout_seconds = 5.0);

  bool is_open() const { return db_ != nullptr; }

  // Closes the handle; a no-op when already closed. Every later statement
  // throws ProgrammingError("Cannot operate on a closed database.").
  void close();

  // Runs one statement with `params` bound to its "?" placeholders in order
  // and returns every result row. Throws ProgrammingError for a closed
  // connection, for more than one statement ("You can only execute one
  // statement at a time.") and for a wrong parameter count ("Incorrect number
  // of bindings supplied. The current statement uses N, and there are M
  // supplied."); the mapped error of SQLite otherwise.
  std::vector<Row> execute(std::string_view sql, const std::vector<Cell>& params = {});

  // execute, then the first row or none.
  std::optional<Row> fetch_one(std::string_view sql, const std::vector<Cell>& params = {});

  // Runs one statement once per parameter row, in order, preparing it once.
  // Stops at the first failing row and throws its error; the rows before it
  // stay executed (within the caller's transaction, if any).
  void execute_many(std::string_view sql, const std::vector<std::vector<Cell>>& rows);

  // Runs a text of several statements separated by ";", in autocommit mode
  // unless the text itself opens a transaction. Stops at the first failure.
  void execute_script(std::string_view sql);

  // Opens a write transaction at once ("BEGIN IMMEDIATE").
  void begin_immediate();
  // Commits the open transaction; a no-op in autocommit mode.
  void commit();
  // Rolls the open transaction back; a no-op in autocommit mode.
  void rollback();
  // Whether a transaction is open (the connection is not in autocommit).
  bool in_transaction() const;

  // Row id of the last successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* handle() const;  // throws ProgrammingError when closed

  sqlite3* db_ = nullptr;
};

// A write transaction on `conn`: BEGIN IMMEDIATE at construction; commit()
// commits; leaving the scope without a successful commit rolls back
// (rollback errors are swallowed, the connection is left in autocommit).
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Commits. Throws the mapped error when the commit fails; the destructor
  // then rolls back.
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace support::sqlite
