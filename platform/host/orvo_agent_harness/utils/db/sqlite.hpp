// The host's SQLite utilities: connection hardening from a settings profile,
// crash recovery of write-ahead-log leftovers and the closing checkpoint.
#pragma once

#include <filesystem>

#include "support/sqlite.hpp"

namespace orvo_agent_harness::utils::db {

// Settings for one connection.
struct SQLiteProfile {
  int busy_timeout_ms = 30000;     // wait for a lock held elsewhere
  int cache_size = -16000;         // PRAGMA cache_size: negative = KiB
  bool temp_store_memory = true;   // temporary tables and indexes in memory
  bool read_only = false;          // refuse every write on this connection
};

// Applies `profile` to `conn`: busy time-out, write-ahead-log journal mode
// (a writable connection switches the file to WAL; the mode is persistent,
// so readers of the file use it too), cache size, temporary storage and, for
// a read-only profile, PRAGMA query_only = ON (any write then fails with
// OperationalError "attempt to write a readonly database"). Declared foreign
// keys are left unenforced. `db_path` names the file, for messages only.
// Throws the database layer's error of a failing pragma.
void harden_connection_sync(support::sqlite::Connection& conn, const SQLiteProfile& profile,
                            const std::filesystem::path& db_path);

// Crash recovery before the first connection: when the main file at
// `db_path` is missing or empty, removes its orphaned "<db_path>-wal" and
// "<db_path>-shm" companions. A non-empty main file keeps its companions
// (SQLite recovers them itself). Returns the number of files removed.
// Throws std::filesystem::filesystem_error when a removal fails.
int cleanup_orphan_wal(const std::filesystem::path& db_path);

// Checkpoints the write-ahead log into the main file and truncates the log
// (PRAGMA wal_checkpoint(TRUNCATE)) on `conn`. Throws the database layer's
// error, e.g. OperationalError("database table is locked") when `conn` has a
// transaction open, or ProgrammingError when it is closed.
void checkpoint_truncate_sync(support::sqlite::Connection& conn);

}  // namespace orvo_agent_harness::utils::db
