// The skill evolution journal: per-skill execution analyses, evolution
// rejections and evolution constraints in the skill database.
//
// It takes from its combining class (the skill store) the write lock, the
// writer connection, the open check and read-only connections; it retries
// nothing and logs nothing.
#include "orvo_agent_harness/agent/skills/evolution/db/_store_evolution_journal.hpp"

#include <stdexcept>
#include <utility>

#include "runtime/to_thread.hpp"
#include "support/isotime.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::skills::evolution::db {
namespace {

namespace sql = support::sqlite;

// Eight placeholders, bound by _save_analysis_sync in this column order; success goes in as the
// integer 1 or 0 and analyzed_at as ISO text.
constexpr const char* kInsertAnalysis =
    "INSERT INTO execution_analyses (\n"
    "    skill_id, task_id, success, error_message,\n"
    "    root_cause, suggested_fix, task_context, analyzed_at\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// Newest first means descending text order of analyzed_at, which matches time order only when the
// stored times share one format. In SQLite a negative LIMIT means no limit, which is why -1
// returns every row.
constexpr const char* kSelectAnalyses =
    "SELECT skill_id, task_id, success, error_message,\n"
    "       root_cause, suggested_fix, task_context, analyzed_at\n"
    "FROM execution_analyses\n"
    "WHERE skill_id = ?\n"
    "ORDER BY analyzed_at DESC\n"
    "LIMIT ?";

// Seven placeholders in the order _save_rejection_sync passes its arguments; confidence lands in a
// REAL column.
constexpr const char* kInsertRejection =
    "INSERT INTO evolution_rejections (\n"
    "    skill_id, trigger_type, proposed_type, rejection_reason,\n"
    "    confidence, trigger_context, rejected_at\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?)";

// Same column list as kSelectAllRejections, so load_rejections returns mappings with the same keys
// whichever query it picks.
constexpr const char* kSelectRejectionsOfSkill =
    "SELECT skill_id, trigger_type, proposed_type, rejection_reason,\n"
    "       confidence, trigger_context, rejected_at\n"
    "FROM evolution_rejections\n"
    "WHERE skill_id = ?\n"
    "ORDER BY rejected_at DESC\n"
    "LIMIT ?";

// Used when no skill is named; it binds only the limit.
constexpr const char* kSelectAllRejections =
    "SELECT skill_id, trigger_type, proposed_type, rejection_reason,\n"
    "       confidence, trigger_context, rejected_at\n"
    "FROM evolution_rejections\n"
    "ORDER BY rejected_at DESC\n"
    "LIMIT ?";

// created_at is bound by _add_evolution_constraint_sync at write time, not by the caller.
constexpr const char* kInsertConstraint =
    "INSERT INTO evolution_constraints (skill_id, constraint_text, created_at)\n"
    "VALUES (?, ?, ?)";

// Only the text column is selected, so get_evolution_constraints reads row[0].
constexpr const char* kSelectConstraints =
    "SELECT constraint_text\n"
    "FROM evolution_constraints\n"
    "WHERE skill_id = ?\n"
    "ORDER BY created_at DESC\n"
    "LIMIT ?";

// A row as a mapping of column name to stored value, in column order.
support::Value row_mapping(const sql::Row& row) {
  // Keys follow the SELECT's column list, which fixes the key order the header promises.
  support::Value out = support::Value::object();
  for (std::size_t i = 0; i < row.size(); ++i) out[row.keys()[i]] = sql::to_value(row[i]);
  return out;
}

// Throws TypeError for any non-text value, a NULL included. The returned reference points into
// `mapping`, so callers copy it before the mapping goes.
const std::string& text_field(const support::Value& mapping, const char* key) {
  const auto& v = mapping.at(key);
  if (!v.is_string()) throw support::TypeError(std::string(key) + " must be text");
  return v.get_ref<const std::string&>();
}

// Builds a record from one mapping of _load_analyses_sync. A bad analyzed_at text makes
// parse_isoformat throw std::invalid_argument, which ends the whole load.
core::ExecutionAnalysis analysis_from(const support::Value& m) {
  core::ExecutionAnalysis a;
  a.skill_id = text_field(m, "skill_id");
  a.task_id = text_field(m, "task_id");
  a.error_message = text_field(m, "error_message");
  a.root_cause = text_field(m, "root_cause");
  a.suggested_fix = text_field(m, "suggested_fix");
  a.task_context = text_field(m, "task_context");
  // The stored integer goes back through a cell so truth applies its cell rule: 2 reads as true
  // and 0 as false.
  a.success = sql::truth(sql::to_cell(m.at("success")));
  a.analyzed_at = support::parse_isoformat(text_field(m, "analyzed_at"));
  return a;
}

}  // namespace

SkillEvolutionTrackingMixin::~SkillEvolutionTrackingMixin() = default;

// The open check runs after the lock is taken, so a close() that finished while this thread waited
// is seen here and raises "SkillStore is closed".
void SkillEvolutionTrackingMixin::_with_writer(const std::function<void(sql::Connection&)>& use) {
  std::lock_guard lock(_mu_ref());
  _ensure_open();
  use(_conn_ref());
}

// tx lives inside the lambda and is destroyed before _with_writer's lock_guard. A throw from
// `statements` or from commit therefore ends the transaction while the lock is still held.
void SkillEvolutionTrackingMixin::_write(const std::function<void(sql::Connection&)>& statements) {
  _with_writer([&](sql::Connection& conn) {
    sql::Transaction tx(conn);
    statements(conn);
    tx.commit();
  });
}

// No retry here; a database error goes straight back through to_thread to the awaiting caller.
void SkillEvolutionTrackingMixin::_save_analysis_sync(const core::ExecutionAnalysis& analysis) {
  _write([&](sql::Connection& conn) {
    conn.execute(kInsertAnalysis, {analysis.skill_id, analysis.task_id, std::int64_t{analysis.success ? 1 : 0},
                                   analysis.error_message, analysis.root_cause, analysis.suggested_fix,
                                   analysis.task_context, analysis.analyzed_at.isoformat()});
  });
}

// The open check on the caller's thread fails fast before any worker hop; the sync twin checks
// again under the lock.
runtime::Task<void> SkillEvolutionTrackingMixin::save_analysis(core::ExecutionAnalysis analysis) {
  _ensure_open();
  // A named closure: g++ 12 copies a closure temporary inside co_await bitwise.
  auto job = [this, analysis = std::move(analysis)] { _save_analysis_sync(analysis); };
  co_await runtime::to_thread(std::move(job));
}

// Only raw mappings are built under the lock; turning them into records is left to load_analyses
// after the lock is released.
std::vector<support::Value> SkillEvolutionTrackingMixin::_load_analyses_sync(const std::string& skill_id,
                                                                            std::int64_t limit) {
  std::vector<support::Value> out;
  _with_writer([&](sql::Connection& conn) {
    for (const auto& row : conn.execute(kSelectAnalyses, {skill_id, limit})) out.push_back(row_mapping(row));
  });
  return out;
}

runtime::Task<std::vector<core::ExecutionAnalysis>> SkillEvolutionTrackingMixin::load_analyses(std::string skill_id,
                                                                                               std::int64_t limit) {
  _ensure_open();
  auto job = [this, skill_id, limit] { return _load_analyses_sync(skill_id, limit); };
  // Conversion runs on the awaiting coroutine, so a bad stored time throws there and not on the
  // worker.
  std::vector<support::Value> rows = co_await runtime::to_thread(std::move(job));
  std::vector<core::ExecutionAnalysis> out;
  out.reserve(rows.size());
  for (const auto& m : rows) out.push_back(analysis_from(m));
  co_return out;
}

void SkillEvolutionTrackingMixin::_save_rejection_sync(const std::string& skill_id, const std::string& trigger_type,
                                                       const std::string& proposed_type,
                                                       const std::string& rejection_reason, double confidence,
                                                       const std::string& trigger_context,
                                                       const std::string& rejected_at_iso) {
  _write([&](sql::Connection& conn) {
    conn.execute(kInsertRejection, {skill_id, trigger_type, proposed_type, rejection_reason, confidence,
                                    trigger_context, rejected_at_iso});
  });
}

runtime::Task<void> SkillEvolutionTrackingMixin::save_evolution_rejection(std::string skill_id,
                                                                          std::string trigger_type,
                                                                          std::string proposed_type,
                                                                          std::string rejection_reason,
                                                                          double confidence,
                                                                          std::string trigger_context) {
  _ensure_open();
  // The time is taken here, before the worker waits for the lock. The stored time is therefore
  // that of the call, even when the write lands later.
  std::string rejected_at = support::now_utc().isoformat();
  auto job = [this, skill_id = std::move(skill_id), trigger_type = std::move(trigger_type),
              proposed_type = std::move(proposed_type), rejection_reason = std::move(rejection_reason), confidence,
              trigger_context = std::move(trigger_context), rejected_at = std::move(rejected_at)] {
    _save_rejection_sync(skill_id, trigger_type, proposed_type, rejection_reason, confidence, trigger_context,
                         rejected_at);
  };
  co_await runtime::to_thread(std::move(job));
}

// A fresh read-only connection for each call. Since it is not the writer, it does not wait for the
// write lock.
std::vector<support::Value> SkillEvolutionTrackingMixin::load_rejections(const std::optional<std::string>& skill_id,
                                                                        std::int64_t limit) const {
  _ensure_open();
  sql::Connection conn = _reader();
  // A skill_id of none or "" picks the all-skills query. For example, std::string("") binds just
  // {limit}.
  std::vector<sql::Row> rows = (skill_id && !skill_id->empty())
                                   ? conn.execute(kSelectRejectionsOfSkill, {*skill_id, limit})
                                   : conn.execute(kSelectAllRejections, {limit});
  std::vector<support::Value> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(row_mapping(row));
  return out;
}

void SkillEvolutionTrackingMixin::_add_evolution_constraint_sync(const std::string& skill_id,
                                                                 const std::string& constraint_text) {
  _write([&](sql::Connection& conn) {
    // now_utc runs inside _write, that is under the write lock; this differs from rejections,
    // whose time is taken on the caller's thread.
    conn.execute(kInsertConstraint, {skill_id, constraint_text, support::now_utc().isoformat()});
  });
}

runtime::Task<void> SkillEvolutionTrackingMixin::add_evolution_constraint(std::string skill_id,
                                                                          std::string constraint_text) {
  // Stripping and the empty test come before _ensure_open, which is why a blank text on a closed
  // store returns silently.
  std::string stripped = support::py_strip(constraint_text);
  if (stripped.empty()) co_return;
  _ensure_open();
  auto job = [this, skill_id = std::move(skill_id), stripped = std::move(stripped)] {
    _add_evolution_constraint_sync(skill_id, stripped);
  };
  co_await runtime::to_thread(std::move(job));
}

std::vector<std::string> SkillEvolutionTrackingMixin::get_evolution_constraints(const std::string& skill_id,
                                                                                std::int64_t limit) const {
  _ensure_open();
  sql::Connection conn = _reader();
  std::vector<std::string> out;
  // as_text on the single selected column.
  for (const auto& row : conn.execute(kSelectConstraints, {skill_id, limit})) out.push_back(sql::as_text(row[0]));
  return out;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::db
