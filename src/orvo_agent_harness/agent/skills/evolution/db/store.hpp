// The skill store: every skill version in one local SQLite file, with its
// lineage, usage metrics, traps, verification steps, environment, active flag
// and evolution lock; schema set-up and migration, crash recovery of the
// write-ahead log, retry of failed database operations, writes on worker
// threads under one write lock, reads on fresh read-only connections, and
// agent-scoped deletion.
//
// Bases, in lookup order: the host's vector-sync mixin (its steps follow each
// commit on the loop), the evolution journal, the host's query mixin.
// Logs through support::get_logger("orvo_agent_harness.agent.skills.evolution.db.store").
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"
#include "orvo_agent_harness/agent/skills/evolution/db/_store_evolution_journal.hpp"
#include "orvo_agent_harness/agent/skills/evolution/db/_store_vector.hpp"
#include "orvo_agent_harness/agent/skills/evolution/db/store_queries.hpp"
#include "orvo_agent_harness/toolkits/memory/protocols/embedding.hpp"
#include "orvo_agent_harness/toolkits/vector/base.hpp"
#include "runtime/task.hpp"
#include "support/sqlite.hpp"

namespace orvo_agent_harness::agent::skills::evolution::db {

namespace testing {
class StoreInternals;
}  // namespace testing

// The schema script: 4 tables and 13 indexes, every statement conditional.
// The column evolution_locked of skills is added by the migration, not here.
extern const std::string_view DDL;

// The retry policy of the store's database operations. Calling it with an
// operation's plain name and a function runs the function up to max_retries
// times: after a failure with a database error (support::sqlite::DatabaseError:
// operational, integrity and the other kinds) it logs at warning level
// "DB %s retry %d/%d: %s" (name, attempt + 1, max_retries, error text),
// sleeps `delay` seconds on the calling thread (delay starts at
// initial_delay and is multiplied by backoff after each sleep) and tries
// again; after the last attempt it logs at error level
// "DB %s failed after %d retries: %s" (name, max_retries, error text) and
// rethrows that same error. Any other error (interface errors, memory
// exhaustion, "SkillStore is closed", parse errors) propagates at once
// without a log line. It takes no lock.
class RetryPolicy {
 public:
  // Throws std::invalid_argument("max_retries must be at least 1").
  RetryPolicy(int max_retries, double initial_delay, double backoff);

  template <class F>
  std::invoke_result_t<F&> operator()(std::string_view name, F&& fn) const {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      _run(name, [&] { fn(); });
    } else {
      std::optional<R> out;
      _run(name, [&] { out.emplace(fn()); });
      return std::move(*out);
    }
  }

  int max_retries;
  double initial_delay;
  double backoff;

 private:
  void _run(std::string_view name, const std::function<void()>& attempt) const;
};

// The retry policy with the store's defaults: 5 attempts, sleeps of 0.1, 0.2,
// 0.4 and 0.8 s between them.
RetryPolicy _db_retry(int max_retries = 5, double initial_delay = 0.1, double backoff = 2.0);

// Replaces the function the retry policy sleeps with (default: a blocking
// sleep of the calling thread) and returns the previous one; an empty
// function restores the default. For tests, so that retries do not wait.
std::function<void(double)> _set_db_retry_sleeper(std::function<void(double)> sleeper);

class SkillStore : public SkillVectorSyncMixin, public SkillEvolutionTrackingMixin, public SkillStoreQueries {
 public:
  // The largest content, in characters (code points), that save_skill takes.
  static constexpr std::int64_t MAX_SKILL_CONTENT_CHARS = 65536;

  // Opens the store. Without `db_path` the file is "skills.db" in the folder
  // ".orvo" of the working directory, which is created with its parents; a
  // given path is used as is and its folder is not created (an empty path
  // means "." and so fails to open). Then: orphaned
  // write-ahead-log files of an empty or missing main file are removed,
  // the writer connection is opened and hardened (WAL, 30 s busy time-out),
  // the schema is set up and migrated (retried), and "SkillStore ready at %s"
  // is logged at debug level.
  // Throws std::filesystem::filesystem_error when the default folder cannot
  // be made; support::sqlite::OperationalError ("unable to open database
  // file") when the file cannot be opened; the schema set-up's last database
  // error after its retries.
  explicit SkillStore(std::optional<std::filesystem::path> db_path = std::nullopt,
                      std::shared_ptr<toolkits::vector::VectorStore> vector_store = nullptr,
                      std::shared_ptr<toolkits::memory::protocols::EmbeddingProtocol> embedding = nullptr);
  // Releases the writer connection (without a checkpoint when close() was
  // not called).
  // REQUIRES: no operation of the store is still running, including a twin
  // whose awaiting task was cancelled.
  ~SkillStore() override;
  SkillStore(const SkillStore&) = delete;
  SkillStore& operator=(const SkillStore&) = delete;

  // The database file.
  const std::filesystem::path& db_path() const { return _db_path; }

  // Closes the store; idempotent (a second call does nothing). Marks it
  // closed first, then, under the write lock (so it waits for a write in
  // progress), checkpoints the write-ahead log into the main file and closes
  // the writer connection; logs "SkillStore closed (WAL checkpointed)" at
  // debug level. When the checkpoint fails, the connection is still closed
  // and the checkpoint's error is rethrown. Errors of closing are swallowed.
  void close();

  // Use as an asynchronous scope: aenter gives the store itself without a
  // check; aexit closes it. A caller that catches the block's error into an
  // exception_ptr, awaits aexit and rethrows gets the host's
  // "close, then propagate" scope.
  runtime::Task<SkillStore*> aenter();
  runtime::Task<void> aexit();

  // Saves one record, replacing any row with its skill_id in full (is_active
  // and evolution_locked included), then syncs it to the vector index.
  // Throws std::invalid_argument("Skill content too large (N chars, max
  // 65536). Reduce the skill size before saving.") first when the content has
  // more than MAX_SKILL_CONTENT_CHARS characters; then "SkillStore is closed";
  // the last database error after the retries; the vector step's error (the
  // row stays committed).
  runtime::Task<void> save_skill(core::SkillRecord record);

  // Saves all records in one transaction (no size check), then syncs each to
  // the vector index in list order; a failing step stops the later ones. An
  // empty list writes nothing. Throws as save_skill (no size error).
  runtime::Task<void> save_skills_batch(std::vector<core::SkillRecord> records);

  // Overwrites the seven counter and time columns of one skill; nothing else
  // changes (updated_at included). A missing skill_id changes nothing and
  // raises nothing. Throws "SkillStore is closed" and database errors.
  runtime::Task<void> update_metrics(std::string skill_id, core::SkillMetrics metrics);

  // The stored record of `skill_id`, active or not, or none. Synchronous,
  // on a fresh read-only connection; retried. Throws "SkillStore is closed";
  // the last database error; the mapping's errors at once (see _row_to_record).
  std::optional<core::SkillRecord> get_skill(const std::string& skill_id);

  // Whether the skill's evolution lock is set; false for a missing skill or
  // a NULL flag. Synchronous, retried; throws as get_skill.
  bool is_evolution_locked(const std::string& skill_id);

  // Marks the skill inactive (nothing else changes), then removes it from the
  // vector index, even when no row has that id.
  runtime::Task<void> deactivate_skill(std::string skill_id);

  // Sets (locked = true) or clears the skill's evolution lock. No vector step.
  runtime::Task<void> set_evolution_lock(std::string skill_id, bool locked);

  // Deletes the skill's journal rows and its row in one transaction, then
  // removes it from the vector index, even when no row has that id.
  runtime::Task<void> delete_skill(std::string skill_id);

  // Deletes every skill whose stored environment has custom_tags
  // scope_agent_id equal to `agent_id`, compared exactly as text (active or
  // not): for each, first its files, then delete_skill. A path holding a NUL
  // byte names no file: nothing is removed, the rows still go. A path whose last part is "SKILL.md" names a
  // skill folder, removed with its contents unless the folder's name is
  // "workspace", "skills" or empty (warning "Skipping rmtree on unsafe path:
  // %s"); any other path is removed as one file. A file or folder is removed
  // only when it resolves strictly inside the working directory, is not a
  // symbolic link, is not the working directory or above it and does not hold
  // the database; otherwise the same warnings are logged and nothing is
  // removed. File errors are logged as "Failed to physical delete skill %s at
  // %s: %s" and the rows are deleted anyway. Returns the number of skills
  // found. Throws "SkillStore is closed", the lookup's database errors
  // (not retried) and delete_skill's errors (the count is then lost).
  runtime::Task<std::int64_t> delete_skills_by_agent(std::string agent_id);

  // ---- Internals: used by the mixins, the host and tests. ----

  // Throws std::runtime_error("SkillStore is closed") once closed.
  void _ensure_open() const override;
  // A new connection to the file, hardened with the store's profile.
  support::sqlite::Connection _make_connection(bool read_only) const;
  // _ensure_open, then a fresh read-only connection; it closes when the
  // returned object goes out of scope.
  support::sqlite::Connection _reader() const override;
  // Removes orphaned write-ahead-log files of an empty or missing main file.
  void _cleanup_wal_on_startup();
  // Schema script, migration, commit, under the write lock; retried.
  void _init_db();
  // Adds the missing columns traps, verification_steps, evolution_locked,
  // environment (in this order) to skills. REQUIRES: _mu held.
  void _migrate_add_traps_columns();
  // A record from a row of skills, read by column name; traps,
  // verification_steps, environment and evolution_locked may be absent.
  // Throws support::JsonDecodeError for bad JSON, std::invalid_argument for
  // an unknown evolution type or a time that is not ISO-8601 ("Invalid
  // isoformat string: '...'"), support::TypeError for a value of the wrong
  // kind or an environment that EnvironmentFingerprint refuses.
  core::SkillRecord _row_to_record(const support::sqlite::Row& row) const override;

  // Synchronous twins of the writes; each is retried and runs through _write
  // (under the write lock, after re-checking that the store is open, in one
  // write transaction that is rolled back when it fails).
  void _save_skill_sync(const core::SkillRecord& record);
  void _save_skills_batch_sync(const std::vector<core::SkillRecord>& records);
  void _update_metrics_sync(const std::string& skill_id, const core::SkillMetrics& metrics);
  void _deactivate_skill_sync(const std::string& skill_id);
  void _set_evolution_lock_sync(const std::string& skill_id, bool locked);
  void _delete_skill_sync(const std::string& skill_id);

  std::filesystem::path _db_path;

 protected:
  std::mutex& _mu_ref() override { return _mu; }
  support::sqlite::Connection& _conn_ref() override { return _conn; }

 private:
  // Tests reach the lock and the writer connection through this peer only.
  friend class testing::StoreInternals;

  std::mutex _mu;  // serializes every use of _conn; not re-entrant
  std::atomic<bool> _closed{false};
  support::sqlite::Connection _conn;  // the writer connection
};

}  // namespace orvo_agent_harness::agent::skills::evolution::db
