// The host's SQLite utilities (stand-in).
#include "orvo_agent_harness/utils/db/sqlite.hpp"

#include <string>
#include <system_error>

namespace orvo_agent_harness::utils::db {

void harden_connection_sync(support::sqlite::Connection& conn, const SQLiteProfile& profile,
                            const std::filesystem::path& /*db_path*/) {
  // Pragmas take no bound parameters; every value here is an integer of the
  // profile, never outside text.
  conn.execute("PRAGMA busy_timeout = " + std::to_string(profile.busy_timeout_ms));
  if (!profile.read_only) conn.execute("PRAGMA journal_mode = WAL");
  conn.execute("PRAGMA cache_size = " + std::to_string(profile.cache_size));
  conn.execute(profile.temp_store_memory ? "PRAGMA temp_store = MEMORY" : "PRAGMA temp_store = DEFAULT");
  if (profile.read_only) conn.execute("PRAGMA query_only = ON");
}

int cleanup_orphan_wal(const std::filesystem::path& db_path) {
  std::error_code ec;
  const auto status = std::filesystem::status(db_path, ec);
  if (status.type() != std::filesystem::file_type::not_found) {
    // An unreadable state, a folder or a main file with content: the
    // companions may hold committed data, so they stay.
    if (ec || !std::filesystem::is_regular_file(status)) return 0;
    const auto size = std::filesystem::file_size(db_path, ec);
    if (ec || size > 0) return 0;
  }
  int removed = 0;
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path companion = db_path;
    companion += suffix;
    if (std::filesystem::remove(companion)) ++removed;
  }
  return removed;
}

void checkpoint_truncate_sync(support::sqlite::Connection& conn) {
  conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace orvo_agent_harness::utils::db
