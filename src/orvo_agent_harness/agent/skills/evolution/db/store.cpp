// The skill store: one SQLite file of skill versions, with schema set-up and
// migration, crash recovery of the write-ahead log, the retry policy of its
// database operations, writes on worker threads under one write lock, reads
// on fresh read-only connections and agent-scoped deletion.
//
// It takes the records from core.types, the connection utilities from the
// host's utils.db.sqlite, the vector-sync and query mixins from the host and
// the journal mixin from _store_evolution_journal.
#include "orvo_agent_harness/agent/skills/evolution/db/store.hpp"

#include <cerrno>
#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "orvo_agent_harness/utils/db/sqlite.hpp"
#include "runtime/to_thread.hpp"
#include "support/fs.hpp"
#include "support/isotime.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::db {

// IF NOT EXISTS lets the script run at each open without harm. It never adds columns to an older
// skills table, which is kMigrations' job. evolution_locked is absent here, so even a new database
// gets it from the migration.
const std::string_view DDL = R"SQL(
CREATE TABLE IF NOT EXISTS skills (
    skill_id             TEXT PRIMARY KEY,
    name                 TEXT NOT NULL,
    description          TEXT NOT NULL DEFAULT '',
    content              TEXT NOT NULL,
    path                 TEXT NOT NULL DEFAULT '',

    evolution_type       TEXT NOT NULL,
    version              INTEGER NOT NULL DEFAULT 1,
    parent_id            TEXT,
    change_summary       TEXT NOT NULL DEFAULT '',
    lineage_created_at   TEXT NOT NULL,
    lineage_created_by   TEXT NOT NULL DEFAULT '',

    total_selections     INTEGER NOT NULL DEFAULT 0,
    applied_count        INTEGER NOT NULL DEFAULT 0,
    completed_count      INTEGER NOT NULL DEFAULT 0,
    success_count        INTEGER NOT NULL DEFAULT 0,
    last_success_at      TEXT,
    last_failure_at      TEXT,
    consecutive_failures INTEGER NOT NULL DEFAULT 0,

    traps                TEXT NOT NULL DEFAULT '[]',
    verification_steps   TEXT NOT NULL DEFAULT '[]',
    environment          TEXT,

    created_at           TEXT NOT NULL,
    updated_at           TEXT NOT NULL,
    is_active            INTEGER NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS idx_skills_name ON skills(name);
CREATE INDEX IF NOT EXISTS idx_skills_parent ON skills(parent_id);
CREATE INDEX IF NOT EXISTS idx_skills_version ON skills(skill_id, version);
CREATE INDEX IF NOT EXISTS idx_skills_active ON skills(is_active);
CREATE INDEX IF NOT EXISTS idx_skills_updated ON skills(updated_at);
CREATE INDEX IF NOT EXISTS idx_skills_selections ON skills(total_selections);

CREATE TABLE IF NOT EXISTS execution_analyses (
    id                   INTEGER PRIMARY KEY AUTOINCREMENT,
    skill_id             TEXT NOT NULL,
    task_id              TEXT NOT NULL,
    success              INTEGER NOT NULL,
    error_message        TEXT NOT NULL DEFAULT '',
    root_cause           TEXT NOT NULL DEFAULT '',
    suggested_fix        TEXT NOT NULL DEFAULT '',
    task_context         TEXT NOT NULL DEFAULT '',
    analyzed_at          TEXT NOT NULL,
    FOREIGN KEY(skill_id) REFERENCES skills(skill_id)
);

CREATE INDEX IF NOT EXISTS idx_analyses_skill ON execution_analyses(skill_id);
CREATE INDEX IF NOT EXISTS idx_analyses_time ON execution_analyses(analyzed_at);

CREATE TABLE IF NOT EXISTS evolution_rejections (
    id                   INTEGER PRIMARY KEY AUTOINCREMENT,
    skill_id             TEXT NOT NULL,
    trigger_type         TEXT NOT NULL,
    proposed_type        TEXT NOT NULL,
    rejection_reason     TEXT NOT NULL,
    confidence           REAL NOT NULL DEFAULT 0.5,
    trigger_context      TEXT NOT NULL DEFAULT '',
    rejected_at          TEXT NOT NULL,
    FOREIGN KEY(skill_id) REFERENCES skills(skill_id)
);

CREATE INDEX IF NOT EXISTS idx_rejections_skill ON evolution_rejections(skill_id);
CREATE INDEX IF NOT EXISTS idx_rejections_trigger ON evolution_rejections(trigger_type);
CREATE INDEX IF NOT EXISTS idx_rejections_time ON evolution_rejections(rejected_at);

CREATE TABLE IF NOT EXISTS evolution_constraints (
    id                   INTEGER PRIMARY KEY AUTOINCREMENT,
    skill_id             TEXT NOT NULL,
    constraint_text      TEXT NOT NULL,
    created_at           TEXT NOT NULL,
    FOREIGN KEY(skill_id) REFERENCES skills(skill_id)
);

CREATE INDEX IF NOT EXISTS idx_constraints_skill ON evolution_constraints(skill_id);
CREATE INDEX IF NOT EXISTS idx_constraints_time ON evolution_constraints(created_at);
)SQL";

namespace {

namespace fs = std::filesystem;
namespace sql = support::sqlite;
using core::SkillRecord;

// The text _ensure_open throws; the journal tests compare against it.
constexpr const char* kClosedText = "SkillStore is closed";

// Columns the migration adds to an older skills table, in this order.
struct Migration {
  const char* column;
  const char* statement;
};
constexpr Migration kMigrations[] = {
    {"traps", "ALTER TABLE skills ADD COLUMN traps TEXT NOT NULL DEFAULT '[]'"},
    {"verification_steps", "ALTER TABLE skills ADD COLUMN verification_steps TEXT NOT NULL DEFAULT '[]'"},
    {"evolution_locked", "ALTER TABLE skills ADD COLUMN evolution_locked INTEGER NOT NULL DEFAULT 0"},
    {"environment", "ALTER TABLE skills ADD COLUMN environment TEXT"},
};

// With an existing skill_id, INSERT OR REPLACE replaces the whole row, so every column comes from
// the record. The 25 placeholders follow record_values' order.
constexpr const char* kUpsertSkill =
    "INSERT OR REPLACE INTO skills (\n"
    "    skill_id, name, description, content, path,\n"
    "    evolution_type, version, parent_id, change_summary,\n"
    "    lineage_created_at, lineage_created_by,\n"
    "    total_selections, applied_count, completed_count, success_count,\n"
    "    last_success_at, last_failure_at, consecutive_failures,\n"
    "    traps, verification_steps, environment,\n"
    "    created_at, updated_at, is_active, evolution_locked\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Touches only the metric columns. An unknown skill_id updates no row and raises nothing.
constexpr const char* kUpdateMetrics =
    "UPDATE skills SET\n"
    "    total_selections = ?,\n"
    "    applied_count = ?,\n"
    "    completed_count = ?,\n"
    "    success_count = ?,\n"
    "    last_success_at = ?,\n"
    "    last_failure_at = ?,\n"
    "    consecutive_failures = ?\n"
    "WHERE skill_id = ?";

constexpr const char* kSelectSkill = "SELECT * FROM skills WHERE skill_id = ?";
// Relies on evolution_locked, which the migration in _init_db guarantees.
constexpr const char* kSelectLock = "SELECT evolution_locked FROM skills WHERE skill_id = ?";
constexpr const char* kDeactivate = "UPDATE skills SET is_active = 0 WHERE skill_id = ?";
constexpr const char* kSetLock = "UPDATE skills SET evolution_locked = ? WHERE skill_id = ?";

// Journal rows first, then the skill: the same end state as the other
// order, and it also holds where declared foreign keys are enforced.
constexpr const char* kDeleteStatements[] = {
    "DELETE FROM execution_analyses WHERE skill_id = ?",
    "DELETE FROM evolution_rejections WHERE skill_id = ?",
    "DELETE FROM evolution_constraints WHERE skill_id = ?",
    "DELETE FROM skills WHERE skill_id = ?",
};

// json_extract narrows the candidates; owned_by then makes the exact match.
constexpr const char* kOwnedSkills =
    "SELECT skill_id, path, environment FROM skills\n"
    "WHERE json_extract(environment, '$.custom_tags.scope_agent_id') = ?";

constexpr std::string_view kSkillFileName = "SKILL.md";
// A SKILL.md whose folder has one of these names, the empty name included, never has its folder
// removed.
constexpr std::string_view kProtectedFolderNames[] = {"workspace", "skills", ""};

support::Logger& logger() {
  // A function-local static, initialised once and thread-safe by the language rules.
  static support::Logger& log = support::get_logger("orvo_agent_harness.agent.skills.evolution.db.store");
  return log;
}

// ---- retry sleeper ----

// The replaceable sleep of the retry policy (empty: a blocking sleep).
struct SleeperSlot {
  // `mu` guards `sleeper`. retry_sleep copies it out and calls it outside the lock, so a slow
  // sleeper never blocks a replacement.
  std::mutex mu;
  std::function<void(double)> sleeper;
};

SleeperSlot& sleeper_slot() {
  static SleeperSlot slot;
  return slot;
}

// With no sleeper installed, zero or negative seconds return at once.
void retry_sleep(double seconds) {
  std::function<void(double)> sleeper;
  {
    std::lock_guard lock(sleeper_slot().mu);
    sleeper = sleeper_slot().sleeper;
  }
  if (sleeper) {
    sleeper(seconds);
  } else if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// ---- record <-> row ----

sql::Cell time_or_null(const std::optional<support::DateTime>& t) {
  // A missing time is stored as NULL, and optional_time reads NULL back as none.
  if (!t) return nullptr;
  return t->isoformat();
}

// An empty vector gives "[]", the same as the column default.
std::string json_list(const std::vector<support::Value>& items) {
  support::Value list = support::Value::array();
  for (const auto& item : items) list.push_back(item);
  return support::dump_json(list);
}

// Values in kUpsertSkill's column order. environment is NULL when the record has none, and the two
// flags go in as 0 or 1.
std::vector<sql::Cell> record_values(const SkillRecord& r) {
  sql::Cell environment = nullptr;
  if (r.environment) environment = support::dump_json(r.environment->to_dict());
  return {
      r.skill_id,
      r.name,
      r.description,
      r.content,
      r.path,
      std::string(r.lineage.evolution_type.value()),
      r.lineage.version,
      sql::text_or_null(r.lineage.parent_id),
      r.lineage.change_summary,
      r.lineage.created_at.isoformat(),
      r.lineage.created_by,
      r.metrics.total_selections,
      r.metrics.applied_count,
      r.metrics.completed_count,
      r.metrics.success_count,
      time_or_null(r.metrics.last_success_at),
      time_or_null(r.metrics.last_failure_at),
      r.metrics.consecutive_failures,
      json_list(r.traps),
      json_list(r.verification_steps),
      std::move(environment),
      r.created_at.isoformat(),
      r.updated_at.isoformat(),
      std::int64_t{r.is_active ? 1 : 0},
      std::int64_t{r.evolution_locked ? 1 : 0},
  };
}

// Used for required times; text that is not ISO-8601 makes parse_isoformat throw.
support::DateTime parse_time(const sql::Cell& cell) { return support::parse_isoformat(sql::as_text(cell)); }

// A time column that may be empty: non-empty text is parsed, anything else
// gives none.
std::optional<support::DateTime> optional_time(const sql::Cell& cell) {
  // NULL, an empty text and any non-text cell all give none.
  const auto* text = std::get_if<std::string>(&cell);
  if (text == nullptr || text->empty()) return std::nullopt;
  return parse_time(cell);
}

// An absent column is read as "[]". JSON that is not a list, for example "{}", throws TypeError.
std::vector<support::Value> json_list_column(const sql::Row& row, std::string_view column) {
  const sql::Cell* cell = row.get(column);
  support::Value parsed = support::parse_json(cell == nullptr ? std::string_view("[]") : sql::as_text(*cell));
  if (!parsed.is_array()) throw support::TypeError(std::string(column) + " must hold a JSON list");
  return std::vector<support::Value>(parsed.begin(), parsed.end());
}

// ---- file removal of agent-scoped deletion ----

// The host's printed form of an OS error: "[Errno 21] Is a directory: 'x'".
std::string os_error_text(const fs::filesystem_error& e) {
  // The ": path" part is added only when the error names a path.
  std::string text = "[Errno " + std::to_string(e.code().value()) + "] " + e.code().message();
  if (!e.path1().empty()) text += ": " + support::py_str_repr(e.path1().string());
  return text;
}

// Whether something exists at `p`, following links; missing or unreachable
// paths (the host's ignored errors) count as absent. A path with a NUL byte
// names nothing: the file functions would stop at the NUL and reach another
// file.
bool path_exists(const fs::path& p) {
  // Checked before any file call, because those would see only the part before the NUL.
  if (p.native().find('\0') != fs::path::string_type::npos) return false;
  std::error_code ec;
  const bool found = fs::exists(p, ec);
  // ENOENT, ENOTDIR, ELOOP and EBADF count as absent. Any other error, for example a permission
  // error, is thrown, and remove_skill_files logs it.
  if (ec && ec.value() != ENOENT && ec.value() != ENOTDIR && ec.value() != ELOOP && ec.value() != EBADF) {
    throw fs::filesystem_error(ec.message(), p, ec);
  }
  return found && !ec;
}

// Whether `inner` lies strictly below `outer` (both absolute, normal).
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  // Compares component by component. With outer "/w", inner "/w/a" is inside, while "/w" itself is
  // not. "/w/" is not inside either, because its last component is empty.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end() && !i->empty();
}

// Why removing `target` would be unsafe, or none when it may go: it must
// resolve strictly inside the working directory, must not be a symbolic
// link and must not hold (or be) the skill database.
std::optional<std::string> unsafe_reason(const fs::path& target, const fs::path& db_path, bool is_folder) {
  // Checked before canonical(), which would follow the link and judge its target instead.
  if (fs::is_symlink(target)) return "is a symbolic link";
  // Both sides are made canonical, so links and ".." resolve before the comparison.
  const fs::path cwd = fs::canonical(fs::current_path());
  const fs::path real = fs::canonical(target);
  if (!strictly_inside(real, cwd)) return "is not inside the working directory";
  // weakly_canonical also accepts paths whose tail does not exist yet.
  const fs::path db_real = fs::weakly_canonical(fs::absolute(db_path));
  if (is_folder) {
    if (strictly_inside(db_real, real)) return "holds the skill database";
  } else {
    // A file is refused when it is the database itself or one of its "-wal", "-shm" or "-journal"
    // companions.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      fs::path companion = db_real;
      companion += suffix;
      if (real == companion) return "is the skill database";
    }
  }
  return std::nullopt;
}

// Whether the stored environment's custom_tags scope_agent_id is the text
// `agent_id`, exactly. SQLite's JSON functions cut a text at a NUL byte, so
// the lookup's own test would give agent "a" the skills of agent "a\0b".
bool owned_by(const std::string& environment, const std::string& agent_id) {
  const support::Value parsed = support::parse_json(environment);
  // Any other shape of environment, or an owner that is not text, is not owned.
  if (!parsed.is_object()) return false;
  const auto tags = parsed.find("custom_tags");
  if (tags == parsed.end() || !tags->is_object()) return false;
  const auto owner = tags->find("scope_agent_id");
  return owner != tags->end() && owner->is_string() && owner->get_ref<const std::string&>() == agent_id;
}

// The file step of one owned skill; every error is logged, none raised.
void remove_skill_files(const std::string& skill_id, const std::string& stored_path, const fs::path& db_path) {
  try {
    // A missing path is no error: there is nothing to remove.
    const fs::path p = support::path_normalize(stored_path);
    if (!path_exists(p)) return;
    // A SKILL.md stands for its whole folder. The protected names are checked first, then
    // unsafe_reason.
    if (support::path_name(p) == kSkillFileName) {
      const fs::path folder = support::path_parent(p);
      const std::string name = support::path_name(folder);
      bool unsafe = false;
      for (auto protected_name : kProtectedFolderNames) unsafe = unsafe || name == protected_name;
      if (!unsafe) unsafe = unsafe_reason(folder, db_path, /*is_folder=*/true).has_value();
      if (unsafe) {
        // An unsafe folder is skipped with a warning and raises nothing.
        logger().warning("Skipping rmtree on unsafe path: %s", folder.string());
        return;
      }
      // Errors inside the tree removal are ignored.
      support::remove_tree_ignore_errors(folder);
      return;
    }
    if (auto reason = unsafe_reason(p, db_path, /*is_folder=*/false)) {
      // Thrown only to reach the catch below, which logs it.
      throw std::runtime_error("Refusing to delete " + support::py_str_repr(p.string()) + ": it " + *reason);
    }
    support::unlink_file(p);
  } catch (const fs::filesystem_error& e) {
    // Filesystem errors are logged in os_error_text's form; any other exception with its what().
    logger().warning("Failed to physical delete skill %s at %s: %s", skill_id, stored_path, os_error_text(e));
  } catch (const std::exception& e) {
    logger().warning("Failed to physical delete skill %s at %s: %s", skill_id, stored_path, e.what());
  }
}

}  // namespace

// ---- retry policy ----

RetryPolicy::RetryPolicy(int max_retries_, double initial_delay_, double backoff_)
    : max_retries(max_retries_), initial_delay(initial_delay_), backoff(backoff_) {
  // Guarantees at least one attempt, so _run always calls `attempt`.
  if (max_retries < 1) throw std::invalid_argument("max_retries must be at least 1");
}

// A DatabaseError on a non-final attempt is logged as a warning and followed by a sleep, and the
// delay is then multiplied by `backoff`. With 3 retries, delay 0.1 and backoff 2: attempt, sleep
// 0.1, attempt, sleep 0.2, attempt, then the error is rethrown. Other exceptions pass through at
// once.
void RetryPolicy::_run(std::string_view name, const std::function<void()>& attempt) const {
  double delay = initial_delay;
  for (int i = 0; i < max_retries; ++i) {
    try {
      attempt();
      return;
    } catch (const sql::DatabaseError& e) {
      // The last failure is logged as an error and rethrown, with no sleep after it.
      if (i == max_retries - 1) {
        logger().error("DB %s failed after %d retries: %s", name, max_retries, e.what());
        throw;
      }
      logger().warning("DB %s retry %d/%d: %s", name, i + 1, max_retries, e.what());
    }
    retry_sleep(delay);
    delay *= backoff;
  }
}

RetryPolicy _db_retry(int max_retries, double initial_delay, double backoff) {
  return RetryPolicy(max_retries, initial_delay, backoff);
}

// Returns the sleeper it replaces so a caller can put it back. An empty function restores the
// blocking sleep.
std::function<void(double)> _set_db_retry_sleeper(std::function<void(double)> sleeper) {
  std::lock_guard lock(sleeper_slot().mu);
  return std::exchange(sleeper_slot().sleeper, std::move(sleeper));
}

// ---- construction and closing ----

SkillStore::SkillStore(std::optional<std::filesystem::path> db_path,
                       std::shared_ptr<toolkits::vector::VectorStore> vector_store,
                       std::shared_ptr<toolkits::memory::protocols::EmbeddingProtocol> embedding) {
  // No path given: ".orvo/skills.db" in the working directory, with the folder created as needed.
  if (!db_path) {
    const fs::path folder = fs::current_path() / ".orvo";
    fs::create_directories(folder);
    _db_path = folder / "skills.db";
  } else if (db_path->empty()) {
    // The host's path of an empty text is the working directory ("."), which
    // no database can be opened at. SQLite would instead open a private
    // temporary database for "" and lose every write at close.
    _db_path = ".";
  } else {
    _db_path = *db_path;
  }
  _vector_store = std::move(vector_store);
  _embedding = std::move(embedding);
  VECTOR_COLLECTION_NAME = "skills_semantic";
  // Orphan WAL clean-up must run before the writer connection opens; the schema comes after the
  // connection exists.
  _cleanup_wal_on_startup();
  _conn = _make_connection(/*read_only=*/false);
  _init_db();
  logger().debug("SkillStore ready at %s", _db_path.string());
}

SkillStore::~SkillStore() = default;

void SkillStore::close() {
  // exchange makes close() run once; later calls return at once. `_closed` is set before waiting
  // for the lock, so new operations fail in _ensure_open while a running write finishes.
  if (_closed.exchange(true)) return;
  std::lock_guard lock(_mu);
  std::exception_ptr checkpoint_error;
  try {
    // A checkpoint error is held back so the connection is still closed, then rethrown afterwards.
    utils::db::checkpoint_truncate_sync(_conn);
  } catch (const std::exception&) {
    checkpoint_error = std::current_exception();
  }
  try {
    _conn.close();
  } catch (const sql::Error&) {
    // A failure to close is of no use to the caller; the handle is gone.
  }
  // Reached only after _conn.close(); the "closed" debug line is not logged when the checkpoint
  // failed.
  if (checkpoint_error) std::rethrow_exception(checkpoint_error);
  logger().debug("SkillStore closed (WAL checkpointed)");
}

// aenter hands back the store itself; aexit closes it.
runtime::Task<SkillStore*> SkillStore::aenter() { co_return this; }

runtime::Task<void> SkillStore::aexit() {
  close();
  co_return;
}

void SkillStore::_ensure_open() const {
  // A plain atomic read without the lock; the check repeated in _with_writer catches a close that
  // lands after it.
  if (_closed.load()) throw std::runtime_error(kClosedText);
}

sql::Connection SkillStore::_make_connection(bool read_only) const {
  // In SQLite a negative cache_size counts kibibytes, so -16000 is about 16 000 KiB. The 30 s busy
  // timeout matches the open timeout.
  sql::Connection conn = sql::Connection::open(_db_path.string(), 30.0);
  utils::db::SQLiteProfile profile;
  profile.busy_timeout_ms = 30000;
  profile.cache_size = -16000;
  profile.temp_store_memory = true;
  profile.read_only = read_only;
  utils::db::harden_connection_sync(conn, profile, _db_path);
  return conn;
}

// Each call opens a new read-only connection that belongs to the caller.
sql::Connection SkillStore::_reader() const {
  _ensure_open();
  return _make_connection(/*read_only=*/true);
}

void SkillStore::_cleanup_wal_on_startup() { utils::db::cleanup_orphan_wal(_db_path); }

void SkillStore::_init_db() {
  // The whole set-up (lock, DDL, migration, commit) is one retried attempt, so a failed attempt
  // starts over from the DDL.
  _db_retry()("_init_db", [this] {
    std::lock_guard lock(_mu);
    _conn.execute_script(DDL);
    _migrate_add_traps_columns();
    _conn.commit();
  });
}

void SkillStore::_migrate_add_traps_columns() {
  std::set<std::string> columns;
  for (const auto& row : _conn.execute("PRAGMA table_info(skills)")) columns.insert(sql::as_text(row[1]));
  for (const auto& m : kMigrations) {
    if (columns.count(m.column) == 0) _conn.execute(m.statement);
  }
}

// ---- saving ----

// Each worker job is a named closure moved into to_thread: g++ 12 copies a
// closure temporary written inside a co_await expression bitwise, which
// corrupts captured strings.
runtime::Task<void> SkillStore::save_skill(SkillRecord record) {
  // Length is counted in code points, not bytes. The check runs before the open check, so
  // oversized content raises std::invalid_argument even on a closed store.
  if (!record.content.empty()) {
    const auto length = static_cast<std::int64_t>(support::cp_len(record.content));
    if (length > MAX_SKILL_CONTENT_CHARS) {
      throw std::invalid_argument("Skill content too large (" + std::to_string(length) + " chars, max " +
                                  std::to_string(MAX_SKILL_CONTENT_CHARS) +
                                  "). Reduce the skill size before saving.");
    }
  }
  _ensure_open();
  // The job holds its own copy of the record, so `record` is still whole for the vector sync.
  auto job = [this, record] { _save_skill_sync(record); };
  co_await runtime::to_thread(std::move(job));
  // Runs only after the database write succeeded; a failed write skips it.
  co_await _sync_skill_to_vector(record);
}

runtime::Task<void> SkillStore::save_skills_batch(std::vector<SkillRecord> records) {
  _ensure_open();
  auto job = [this, records] { _save_skills_batch_sync(records); };
  co_await runtime::to_thread(std::move(job));
  // The vector syncs run one by one in list order, after the single database write.
  for (const auto& record : records) {
    co_await _sync_skill_to_vector(record);
  }
}

runtime::Task<void> SkillStore::update_metrics(std::string skill_id, core::SkillMetrics metrics) {
  _ensure_open();
  auto job = [this, skill_id, metrics] { _update_metrics_sync(skill_id, metrics); };
  co_await runtime::to_thread(std::move(job));
}

void SkillStore::_save_skill_sync(const SkillRecord& record) {
  _db_retry()("_save_skill_sync", [&] {
    // Each retry attempt is a fresh _write, so a failed attempt has been ended and its lock
    // released before the next one.
    _write([&](sql::Connection& conn) { conn.execute(kUpsertSkill, record_values(record)); });
  });
}

void SkillStore::_save_skills_batch_sync(const std::vector<SkillRecord>& records) {
  _db_retry()("_save_skills_batch_sync", [&] {
    // An empty batch returns before _write: no lock, no transaction.
    if (records.empty()) return;
    _write([&](sql::Connection& conn) {
      std::vector<std::vector<sql::Cell>> rows;
      rows.reserve(records.size());
      for (const auto& record : records) rows.push_back(record_values(record));
      // All rows share one transaction: one failing record leaves none written, and a retry writes
      // them all again.
      conn.execute_many(kUpsertSkill, rows);
    });
  });
}

void SkillStore::_update_metrics_sync(const std::string& skill_id, const core::SkillMetrics& m) {
  _db_retry()("_update_metrics_sync", [&] {
    _write([&](sql::Connection& conn) {
      conn.execute(kUpdateMetrics, {m.total_selections, m.applied_count, m.completed_count, m.success_count,
                                    time_or_null(m.last_success_at), time_or_null(m.last_failure_at),
                                    m.consecutive_failures, skill_id});
    });
  });
}

// ---- reads ----

std::optional<SkillRecord> SkillStore::get_skill(const std::string& skill_id) {
  // "SkillStore is closed" is a runtime_error, not a DatabaseError, so it is not retried. A
  // missing row gives none.
  return _db_retry()("get_skill", [&]() -> std::optional<SkillRecord> {
    _ensure_open();
    sql::Connection conn = _reader();
    auto row = conn.fetch_one(kSelectSkill, {skill_id});
    if (!row) return std::nullopt;
    return _row_to_record(*row);
  });
}

bool SkillStore::is_evolution_locked(const std::string& skill_id) {
  return _db_retry()("is_evolution_locked", [&] {
    _ensure_open();
    sql::Connection conn = _reader();
    auto row = conn.fetch_one(kSelectLock, {skill_id});
    // An unknown skill reads as unlocked.
    return row.has_value() && sql::truth((*row)[0]);
  });
}

SkillRecord SkillStore::_row_to_record(const sql::Row& row) const {
  // 1. The environment's JSON, when the column holds non-empty text.
  support::Value env_data = nullptr;
  // An absent, NULL or empty environment leaves env_data null.
  if (const sql::Cell* env = row.get("environment"); env != nullptr && !sql::is_null(*env)) {
    const std::string& text = sql::as_text(*env);
    if (!text.empty()) env_data = support::parse_json(text);
  }
  SkillRecord record;
  // 2. Texts.
  record.skill_id = sql::as_text(row["skill_id"]);
  record.name = sql::as_text(row["name"]);
  record.description = sql::as_text(row["description"]);
  record.content = sql::as_text(row["content"]);
  record.path = sql::as_text(row["path"]);
  // 3. Lineage.
  record.lineage.evolution_type = core::EvolutionType::from_value(sql::as_text(row["evolution_type"]));
  record.lineage.version = sql::as_integer(row["version"]);
  const sql::Cell& parent = row["parent_id"];
  // A NULL parent leaves the record without a parent.
  if (!sql::is_null(parent)) record.lineage.parent_id = sql::as_text(parent);
  record.lineage.change_summary = sql::as_text(row["change_summary"]);
  record.lineage.created_at = parse_time(row["lineage_created_at"]);
  record.lineage.created_by = sql::as_text(row["lineage_created_by"]);
  // 4. Metrics.
  record.metrics.total_selections = sql::as_integer(row["total_selections"]);
  record.metrics.applied_count = sql::as_integer(row["applied_count"]);
  record.metrics.completed_count = sql::as_integer(row["completed_count"]);
  record.metrics.success_count = sql::as_integer(row["success_count"]);
  record.metrics.last_success_at = optional_time(row["last_success_at"]);
  record.metrics.last_failure_at = optional_time(row["last_failure_at"]);
  record.metrics.consecutive_failures = sql::as_integer(row["consecutive_failures"]);
  // 5, 6. Lists, "[]" when the column is absent.
  record.traps = json_list_column(row, "traps");
  record.verification_steps = json_list_column(row, "verification_steps");
  // 7. Environment: none for null or an empty mapping.
  if (support::is_set(env_data)) record.environment = core::EnvironmentFingerprint::from_dict(env_data);
  // 8-10. Times and flags.
  record.created_at = parse_time(row["created_at"]);
  record.updated_at = parse_time(row["updated_at"]);
  record.is_active = sql::truth(row["is_active"]);
  const sql::Cell* locked = row.get("evolution_locked");
  // An absent column reads as unlocked.
  record.evolution_locked = locked != nullptr && sql::truth(*locked);
  return record;
}

// ---- state changes and deletion ----

runtime::Task<void> SkillStore::deactivate_skill(std::string skill_id) {
  // Deactivation keeps the row (is_active = 0) but removes the skill from the vector store.
  _ensure_open();
  auto job = [this, skill_id] { _deactivate_skill_sync(skill_id); };
  co_await runtime::to_thread(std::move(job));
  co_await _delete_skill_from_vector(skill_id);
}

runtime::Task<void> SkillStore::set_evolution_lock(std::string skill_id, bool locked) {
  _ensure_open();
  auto job = [this, skill_id, locked] { _set_evolution_lock_sync(skill_id, locked); };
  co_await runtime::to_thread(std::move(job));
}

runtime::Task<void> SkillStore::delete_skill(std::string skill_id) {
  _ensure_open();
  auto job = [this, skill_id] { _delete_skill_sync(skill_id); };
  co_await runtime::to_thread(std::move(job));
  co_await _delete_skill_from_vector(skill_id);
}

void SkillStore::_deactivate_skill_sync(const std::string& skill_id) {
  _db_retry()("_deactivate_skill_sync", [&] {
    _write([&](sql::Connection& conn) { conn.execute(kDeactivate, {skill_id}); });
  });
}

void SkillStore::_set_evolution_lock_sync(const std::string& skill_id, bool locked) {
  _db_retry()("_set_evolution_lock_sync", [&] {
    _write([&](sql::Connection& conn) { conn.execute(kSetLock, {std::int64_t{locked ? 1 : 0}, skill_id}); });
  });
}

void SkillStore::_delete_skill_sync(const std::string& skill_id) {
  _db_retry()("_delete_skill_sync", [&] {
    _write([&](sql::Connection& conn) {
      // The four deletes run in one transaction: all of them apply or none do.
      for (const char* statement : kDeleteStatements) conn.execute(statement, {skill_id});
    });
  });
}

// Returns how many owned skills were found. If a delete_skill fails, the loop stops and the error
// propagates, and later skills stay.
runtime::Task<std::int64_t> SkillStore::delete_skills_by_agent(std::string agent_id) {
  _ensure_open();
  // The owned skills, looked up once on a worker thread; not retried.
  auto _get_owned_skills = [this, agent_id] {
    sql::Connection conn = _reader();
    std::vector<std::pair<std::string, std::string>> owned;
    // SQLite's JSON functions give a stored id only up to its first NUL byte,
    // so the lookup asks for that much and the exact test picks the owner.
    const std::string looked_up = agent_id.substr(0, agent_id.find('\0'));
    for (const auto& row : conn.execute(kOwnedSkills, {looked_up})) {
      if (!owned_by(sql::as_text(row["environment"]), agent_id)) continue;
      owned.emplace_back(sql::as_text(row["skill_id"]), sql::as_text(row["path"]));
    }
    return owned;
  };
  std::vector<std::pair<std::string, std::string>> owned = co_await runtime::to_thread(std::move(_get_owned_skills));
  // No owned skills means no file or database work, and 0 is returned.
  if (owned.empty()) co_return 0;
  for (const auto& skill : owned) {
    // Files go before the database row. An empty path skips the file step, and file errors are
    // only logged, so the row is deleted regardless.
    if (!skill.second.empty()) remove_skill_files(skill.first, skill.second, _db_path);
    co_await delete_skill(skill.first);
  }
  co_return static_cast<std::int64_t>(owned.size());
}

}  // namespace orvo_agent_harness::agent::skills::evolution::db
