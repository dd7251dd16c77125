// The skill evolution journal: execution analyses, evolution rejections and
// evolution constraints of each skill, kept in the skill database beside the
// skills.
//
// SkillEvolutionTrackingMixin owns no database: it is a base of SkillStore,
// which supplies, through the four accessors below, its write lock, its
// writer connection, its open check and fresh read-only connections. Every
// write of the journal and every write twin of the store goes through
// _write below. Writes run on a worker thread under the write lock, each in
// its own write transaction that is rolled back when it fails; the journal
// neither retries nor logs. Closed store: every operation raises "SkillStore is closed"
// (std::runtime_error) before any database work, except a blank constraint,
// which is dropped first.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"
#include "runtime/task.hpp"
#include "support/sqlite.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::db {

class SkillEvolutionTrackingMixin {
 public:
  virtual ~SkillEvolutionTrackingMixin();

  // Stores one analysis (a new row each call; duplicates are kept).
  // Throws "SkillStore is closed"; database errors reach the caller.
  runtime::Task<void> save_analysis(core::ExecutionAnalysis analysis);

  // The skill's analyses, newest first (descending text order of
  // analyzed_at), at most `limit`; 0 gives none, a negative limit all.
  // Reads on the writer connection under the write lock, so it sees every
  // analysis whose save has returned. Throws "SkillStore is closed", database
  // errors, and std::invalid_argument("Invalid isoformat string: '...'") for
  // a stored time that is not ISO-8601.
  runtime::Task<std::vector<core::ExecutionAnalysis>> load_analyses(std::string skill_id, std::int64_t limit = 10);

  // Records a model's veto of an evolution. The time (UTC, "+00:00") is
  // taken on the caller's thread after the open check. No value is checked.
  runtime::Task<void> save_evolution_rejection(std::string skill_id, std::string trigger_type,
                                               std::string proposed_type, std::string rejection_reason,
                                               double confidence = 0.5, std::string trigger_context = "");

  // Rejections newest first, at most `limit` (0: none, negative: all), of
  // one skill, or of all skills when `skill_id` is none or "". Each is an
  // object with exactly the keys skill_id, trigger_type, proposed_type,
  // rejection_reason, confidence (a number), trigger_context, rejected_at,
  // in this order. Synchronous, on a fresh read-only connection.
  std::vector<support::Value> load_rejections(const std::optional<std::string>& skill_id = std::nullopt,
                                              std::int64_t limit = 100) const;

  // Records a constraint or lesson for a skill, without the white space
  // around it (Unicode white space). A text that is blank after stripping is
  // dropped at once: nothing is written and nothing raised, even on a closed
  // store. The time (UTC) is taken under the write lock.
  runtime::Task<void> add_evolution_constraint(std::string skill_id, std::string constraint_text);

  // The skill's constraint texts, newest first, at most `limit` (0: none,
  // negative: all). Synchronous, on a fresh read-only connection.
  std::vector<std::string> get_evolution_constraints(const std::string& skill_id, std::int64_t limit = 5) const;

  // Synchronous twins, run on worker threads by the operations above. Each
  // takes the write lock, re-checks that the store is open and works on the
  // writer connection.
  void _save_analysis_sync(const core::ExecutionAnalysis& analysis);
  // Row mappings with the keys skill_id, task_id, success (the stored
  // integer), error_message, root_cause, suggested_fix, task_context,
  // analyzed_at, in this order.
  std::vector<support::Value> _load_analyses_sync(const std::string& skill_id, std::int64_t limit);
  void _save_rejection_sync(const std::string& skill_id, const std::string& trigger_type,
                            const std::string& proposed_type, const std::string& rejection_reason,
                            double confidence, const std::string& trigger_context,
                            const std::string& rejected_at_iso);
  void _add_evolution_constraint_sync(const std::string& skill_id, const std::string& constraint_text);

 protected:
  SkillEvolutionTrackingMixin() = default;

  // One use of the writer connection: takes the write lock (waiting as long
  // as it takes), re-checks that the store is open, then runs `use` on the
  // connection; the lock is released when `use` returns or throws. Because
  // the store closes the connection under the same lock after marking itself
  // closed, no use can follow close(): it raises "SkillStore is closed".
  void _with_writer(const std::function<void(support::sqlite::Connection&)>& use);

  // One write: through _with_writer, a write transaction (BEGIN IMMEDIATE)
  // around `statements`, then the commit. When `statements` or the commit
  // fails the transaction is rolled back, and the lock released, before the
  // error reaches the caller.
  void _write(const std::function<void(support::sqlite::Connection&)>& statements);

  // Supplied by the combining class: its write lock (`_mu`), its writer
  // connection (`_conn`), its open check (raises "SkillStore is closed") and
  // a fresh read-only connection (`_reader`, which checks first).
  virtual std::mutex& _mu_ref() = 0;
  virtual support::sqlite::Connection& _conn_ref() = 0;
  virtual void _ensure_open() const = 0;
  virtual support::sqlite::Connection _reader() const = 0;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::db
