// The host's vector-sync mixin of the skill store (stand-in): records steps.
#include "orvo_agent_harness/agent/skills/evolution/db/_store_vector.hpp"

#include <stdexcept>
#include <utility>

namespace orvo_agent_harness::agent::skills::evolution::db {

SkillVectorSyncMixin::~SkillVectorSyncMixin() = default;

std::vector<SkillVectorSyncMixin::VectorCall> SkillVectorSyncMixin::vector_calls() const {
  std::lock_guard lock(_calls_mu);
  return _calls;
}

void SkillVectorSyncMixin::fail_vector_steps_for(std::string skill_id) {
  std::lock_guard lock(_calls_mu);
  _failing.insert(std::move(skill_id));
}

// The step is stored before the failing set is checked, so a failed step still shows in
// vector_calls; the lock_guard releases the mutex while the exception unwinds.
void SkillVectorSyncMixin::_record_step(const char* op, const std::string& skill_id) {
  std::lock_guard lock(_calls_mu);
  _calls.push_back({op, skill_id});
  if (_failing.count(skill_id) != 0) {
    throw std::runtime_error("vector index unavailable for " + skill_id);
  }
}

// Only record.skill_id is used; the rest of the record is taken by value and not read.
runtime::Task<void> SkillVectorSyncMixin::_sync_skill_to_vector(core::SkillRecord record) {
  _record_step("sync", record.skill_id);
  co_return;
}

runtime::Task<void> SkillVectorSyncMixin::_delete_skill_from_vector(std::string skill_id) {
  _record_step("delete", skill_id);
  co_return;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::db
