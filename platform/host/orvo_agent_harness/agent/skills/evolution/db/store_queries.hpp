// The host's query mixin of the skill store (stand-in): reads of whole skill
// records for the health monitor.
//
// The combining class supplies the open check, read-only connections and the
// row mapping; both queries read through one fresh read-only connection, take
// no lock and are not retried. Both are virtual so a test can return crafted
// records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"
#include "support/sqlite.hpp"

namespace orvo_agent_harness::agent::skills::evolution::db {

class SkillStoreQueries {
 public:
  virtual ~SkillStoreQueries();

  // Every skill whose is_active is non-zero, ordered by skill_id.
  // Throws what _ensure_open throws on a closed store ("SkillStore is
  // closed"), the database layer's errors and the row mapping's errors.
  virtual std::vector<core::SkillRecord> get_active_skills();

  // The record of `skill_id`, active or not, or none when no row has it.
  // Throws as get_active_skills.
  virtual std::optional<core::SkillRecord> load_record(const std::string& skill_id);

 protected:
  // Supplied by the combining class.
  virtual void _ensure_open() const = 0;
  virtual support::sqlite::Connection _reader() const = 0;
  virtual core::SkillRecord _row_to_record(const support::sqlite::Row& row) const = 0;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::db
