// RAII wrapper over the SQLite C API: result codes mapped to the host's
// error kinds, statements prepared and finalized within one call.
#include "support/sqlite.hpp"

#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace support::sqlite {
namespace {

// Message text for any call made after close() or on a moved-from Connection.
constexpr const char* kClosedText = "Cannot operate on a closed database.";
constexpr const char* kOneStatementText = "You can only execute one statement at a time.";

// Finalizes a prepared statement when the scope ends.
struct StatementGuard {
  // Filled in by sqlite3_prepare_v2; it stays null when the text holds no statement, and a null
  // statement needs no finalizing.
  sqlite3_stmt* stmt = nullptr;
  ~StatementGuard() {
    if (stmt != nullptr) sqlite3_finalize(stmt);
  }
};

// Builds the exception from the connection's latest extended code and message, so it must be
// called before any further call on db.
[[noreturn]] void throw_last(sqlite3* db) {
  throw_for_code(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

// A tail holding anything except white space and ';' counts as a second statement.
bool only_blank(const char* tail) {
  if (tail == nullptr) return true;
  for (; *tail != '\0'; ++tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
  }
  return true;
}

// Column names compare byte by byte through std::tolower, so "Name" and "NAME" are the same key.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Cell alternative 0 is null, 1 a 64-bit integer, 2 a double; any other index is read as text.
const char* kind_name(const Cell& cell) {
  switch (cell.index()) {
    case 0: return "NULL";
    case 1: return "integer";
    case 2: return "real";
    default: return "text";
  }
}

[[noreturn]] void wrong_kind(const char* expected, const Cell& cell) {
  throw TypeError(std::string("expected ") + expected + " column value, got " + kind_name(cell));
}

// SQLite numbers parameters from 1, hence i + 1. A count mismatch throws before anything is bound;
// for example, "SELECT ?, ?" with one value reports "uses 2, and there are 1 supplied.".
// SQLITE_TRANSIENT makes SQLite take its own copy of the text.
void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Cell>& params) {
  const int wanted = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(wanted) != params.size()) {
    throw ProgrammingError("Incorrect number of bindings supplied. The current statement uses " +
                               std::to_string(wanted) + ", and there are " + std::to_string(params.size()) +
                               " supplied.",
                           0);
  }
  for (int i = 0; i < wanted; ++i) {
    const Cell& p = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    switch (p.index()) {
      case 0: rc = sqlite3_bind_null(stmt, i + 1); break;
      case 1: rc = sqlite3_bind_int64(stmt, i + 1, std::get<std::int64_t>(p)); break;
      case 2: rc = sqlite3_bind_double(stmt, i + 1, std::get<double>(p)); break;
      default: {
        const std::string& s = std::get<std::string>(p);
        rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
    }
    if (rc != SQLITE_OK) throw_last(db);
  }
}

// Blobs come back as byte strings too. The pointer is fetched before sqlite3_column_bytes, as
// SQLite requires. A zero-length value may give a null pointer, so the length is then forced to 0.
Cell read_column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_NULL: return nullptr;
    case SQLITE_BLOB: {
      const void* data = sqlite3_column_blob(stmt, i);
      const int n = sqlite3_column_bytes(stmt, i);
      return std::string(static_cast<const char*>(data), data == nullptr ? 0 : static_cast<std::size_t>(n));
    }
    default: {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      const int n = sqlite3_column_bytes(stmt, i);
      return std::string(reinterpret_cast<const char*>(text), text == nullptr ? 0 : static_cast<std::size_t>(n));
    }
  }
}

// Steps a bound statement to its end, collecting rows when `rows` is given.
void run(sqlite3* db, sqlite3_stmt* stmt, std::vector<Row>* rows) {
  // Built once from the first row and shared by every Row of the result, not copied per row.
  std::shared_ptr<const std::vector<std::string>> names;
  const int columns = sqlite3_column_count(stmt);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) throw_last(db);
    // Without a row vector the statement is still stepped to its end, for its effects only.
    if (rows == nullptr) continue;
    if (!names) {
      auto list = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        list->emplace_back(name == nullptr ? "" : name);
      }
      names = std::move(list);
    }
    std::vector<Cell> cells;
    cells.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) cells.push_back(read_column(stmt, i));
    rows->emplace_back(names, std::move(cells));
  }
}

// Prepares exactly one statement of `sql`.
void prepare_one(sqlite3* db, std::string_view sql, StatementGuard& guard) {
  // SQLite takes the length as an int; a longer text would be read past.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw DataError("query string is too large", SQLITE_TOOBIG);
  }
  // tail points just past the first statement of sql.
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &guard.stmt, &tail);
  if (rc != SQLITE_OK) throw_last(db);
  const char* end = sql.data() + sql.size();
  // The rest of the text is copied because a string_view need not end in NUL, while only_blank
  // reads up to one. If the throw below happens, the guard finalizes the statement already
  // prepared.
  if (tail != nullptr && tail < end && !only_blank(std::string(tail, end).c_str())) {
    throw ProgrammingError(kOneStatementText, 0);
  }
}

}  // namespace

void throw_for_code(int code, const std::string& message) {
  // The low 8 bits of an extended code are its primary code. For example, SQLITE_CONSTRAINT_UNIQUE
  // (2067) & 0xff is 19, SQLITE_CONSTRAINT, which maps to IntegrityError; the full code is still
  // passed on. Out-of-memory becomes std::bad_alloc and drops the message.
  switch (code & 0xff) {
    case SQLITE_NOMEM:
      throw std::bad_alloc();
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND:
      throw InternalError(message, code);
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      throw OperationalError(message, code);
    case SQLITE_TOOBIG:
      throw DataError(message, code);
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      throw IntegrityError(message, code);
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      throw InterfaceError(message, code);
    default:
      throw DatabaseError(message, code);
  }
}

Cell text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// A null names pointer is treated as an empty list, so it is accepted only with no cells.
Row::Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
    : names_(std::move(names)), cells_(std::move(cells)) {
  if (!names_) names_ = std::make_shared<const std::vector<std::string>>();
  if (names_->size() != cells_.size()) throw std::invalid_argument("Row needs one name per cell");
}

bool Row::contains(std::string_view name) const { return get(name) != nullptr; }

const Cell& Row::operator[](std::size_t index) const {
  if (index >= cells_.size()) throw std::out_of_range("Row index out of range");
  return cells_[index];
}

const Cell& Row::operator[](std::string_view name) const {
  const Cell* cell = get(name);
  if (cell == nullptr) throw std::out_of_range("No item with that key");
  return *cell;
}

// A linear, case-insensitive scan. With duplicate names, as in "SELECT a, a", the first column
// wins.
const Cell* Row::get(std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if (same_name((*names_)[i], name)) return &cells_[i];
  }
  return nullptr;
}

// A real is not narrowed to an integer; only an integer cell is accepted.
std::int64_t as_integer(const Cell& cell) {
  if (const auto* v = std::get_if<std::int64_t>(&cell)) return *v;
  wrong_kind("integer", cell);
}

// An integer cell is widened to double; null and text are rejected.
double as_real(const Cell& cell) {
  if (const auto* v = std::get_if<double>(&cell)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(&cell)) return static_cast<double>(*v);
  wrong_kind("real", cell);
}

const std::string& as_text(const Cell& cell) {
  if (const auto* v = std::get_if<std::string>(&cell)) return *v;
  wrong_kind("text", cell);
}

bool is_null(const Cell& cell) { return std::holds_alternative<std::nullptr_t>(cell); }

// Text is read as a leading number by strtod: "0.5" and "1e3" are true, while "0", "" and "abc"
// parse to 0 and are false.
bool truth(const Cell& cell) {
  switch (cell.index()) {
    case 0: return false;
    case 1: return std::get<std::int64_t>(cell) != 0;
    case 2: return std::get<double>(cell) != 0.0;
    default: {
      const std::string& s = std::get<std::string>(cell);
      return std::strtod(s.c_str(), nullptr) != 0.0;
    }
  }
}

Value to_value(const Cell& cell) {
  switch (cell.index()) {
    case 0: return nullptr;
    case 1: return std::get<std::int64_t>(cell);
    case 2: return std::get<double>(cell);
    default: return std::get<std::string>(cell);
  }
}

Cell to_cell(const Value& value) {
  if (value.is_null()) return nullptr;
  // A boolean is stored as 1 or 0, since SQLite has no boolean type.
  if (value.is_boolean()) return std::int64_t{value.get<bool>() ? 1 : 0};
  // Integers are tested before is_number, so only non-integral numbers become doubles.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get<std::string>();
  throw TypeError("a " + py_type_name(value) + " is no SQL value");
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// The source is left with a null handle, so its destructor does nothing and its operations throw
// the closed error.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The handle held until now is closed before the other one is taken; the self check stops a
    // connection from closing its own handle.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection Connection::open(const std::string& path, double timeout_seconds) {
  sqlite3* db = nullptr;
  // SQLITE_OPEN_FULLMUTEX makes SQLite serialize calls on this handle.
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle carrying the error, so code and message come from it
    // when it exists, and it is closed before the throw.
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw_for_code(code, message);
  }
  // The handle is wrapped before the timeout is set, so if setting it throws, the destructor
  // closes the handle.
  Connection conn(db);
  const double ms = timeout_seconds * 1000.0;
  // Seconds become milliseconds, capped at INT_MAX; for example, 5.0 gives 5000.
  if (sqlite3_busy_timeout(db, ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms)) != SQLITE_OK) throw_last(db);
  return conn;
}

void Connection::close() {
  if (db_ == nullptr) return;
  // The member is cleared before closing, so even a failed close leaves this Connection closed.
  sqlite3* db = std::exchange(db_, nullptr);
  // close_v2 defers the release while statements are unfinalized; the
  // wrapper finalizes every statement before its call returns.
  const int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) throw_for_code(rc, sqlite3_errstr(rc));
}

// Every operation gets its handle here, which is what turns use after close into a
// ProgrammingError.
sqlite3* Connection::handle() const {
  if (db_ == nullptr) throw ProgrammingError(kClosedText, 0);
  return db_;
}

std::vector<Row> Connection::execute(std::string_view sql, const std::vector<Cell>& params) {
  sqlite3* db = handle();
  StatementGuard guard;
  prepare_one(db, sql, guard);
  std::vector<Row> rows;
  // With params supplied and no statement, binding is still attempted rather than passed over.
  if (guard.stmt == nullptr) {  // only white space or comments
    if (!params.empty()) bind_all(db, nullptr, params);
    return rows;
  }
  bind_all(db, guard.stmt, params);
  run(db, guard.stmt, &rows);
  return rows;
}

// The whole statement runs and all its rows are collected; only the first is returned.
std::optional<Row> Connection::fetch_one(std::string_view sql, const std::vector<Cell>& params) {
  std::vector<Row> rows = execute(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void Connection::execute_many(std::string_view sql, const std::vector<std::vector<Cell>>& rows) {
  sqlite3* db = handle();
  StatementGuard guard;
  prepare_one(db, sql, guard);
  if (guard.stmt == nullptr) return;
  for (const auto& params : rows) {
    // The reset and the cleared bindings let the one prepared statement run once per row. An empty
    // rows list prepares but runs nothing.
    sqlite3_reset(guard.stmt);
    sqlite3_clear_bindings(guard.stmt);
    bind_all(db, guard.stmt, params);
    run(db, guard.stmt, nullptr);
  }
}

void Connection::execute_script(std::string_view sql) {
  sqlite3* db = handle();
  // Copied so that sqlite3_exec, which runs every statement in the text, gets a NUL-terminated
  // string.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string what = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    // The connection's extended code is preferred; rc is used only when the connection reports
    // SQLITE_OK.
    throw_for_code(sqlite3_extended_errcode(db) != SQLITE_OK ? sqlite3_extended_errcode(db) : rc, what);
  }
}

// IMMEDIATE takes the write lock at BEGIN instead of at the first write.
void Connection::begin_immediate() { execute("BEGIN IMMEDIATE"); }

// Does nothing in autocommit mode, so committing with no open transaction is not an error.
void Connection::commit() {
  if (in_transaction()) execute("COMMIT");
}

void Connection::rollback() {
  if (in_transaction()) execute("ROLLBACK");
}

// SQLite reports autocommit as nonzero outside a transaction, hence the comparison with 0.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle()) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle()); }

// The transaction begins in the constructor. If BEGIN throws, no Transaction exists and its
// destructor never runs.
Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.begin_immediate(); }

// Rolls back unless commit() completed. Exceptions are swallowed because a destructor must not
// throw.
Transaction::~Transaction() {
  if (done_) return;
  try {
    conn_.rollback();
  } catch (const std::exception&) {
    // The connection may be closed or broken; nothing more can be undone.
  }
}

void Transaction::commit() {
  conn_.commit();
  // Set only after COMMIT returns, so a failed commit still leaves the rollback to the destructor.
  done_ = true;
}

}  // namespace support::sqlite
