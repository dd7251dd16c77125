// The host's query mixin of the skill store (stand-in).
#include "orvo_agent_harness/agent/skills/evolution/db/store_queries.hpp"

namespace orvo_agent_harness::agent::skills::evolution::db {

SkillStoreQueries::~SkillStoreQueries() = default;

// _ensure_open runs before a reader is taken, so a closed store throws before any connection is
// opened; "is_active != 0" counts every non-zero value as active, and ORDER BY skill_id keeps the
// list order stable between calls.
std::vector<core::SkillRecord> SkillStoreQueries::get_active_skills() {
  _ensure_open();
  support::sqlite::Connection conn = _reader();
  std::vector<core::SkillRecord> records;
  for (const auto& row : conn.execute("SELECT * FROM skills WHERE is_active != 0 ORDER BY skill_id")) {
    records.push_back(_row_to_record(row));
  }
  return records;
}

// The skill_id is bound as a parameter, and there is no is_active filter here, so an inactive
// skill is returned too; no matching row gives nullopt.
std::optional<core::SkillRecord> SkillStoreQueries::load_record(const std::string& skill_id) {
  _ensure_open();
  support::sqlite::Connection conn = _reader();
  auto row = conn.fetch_one("SELECT * FROM skills WHERE skill_id = ?", {skill_id});
  if (!row) return std::nullopt;
  return _row_to_record(*row);
}

}  // namespace orvo_agent_harness::agent::skills::evolution::db
