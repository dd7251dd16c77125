// The host's vector-sync mixin of the skill store (stand-in).
//
// The host keeps a vector index of the skills in step with the database; this
// stand-in keeps no index. It records every step it is asked for, in order,
// and can be told to fail the steps of chosen skills, so callers can check
// what reached the index and what happens when a step fails.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"
#include "orvo_agent_harness/toolkits/memory/protocols/embedding.hpp"
#include "orvo_agent_harness/toolkits/vector/base.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::skills::evolution::db {

class SkillVectorSyncMixin {
 public:
  // One step the mixin was asked for: op is "sync" (a record was saved) or
  // "delete" (a skill left the index).
  struct VectorCall {
    std::string op;
    std::string skill_id;
    bool operator==(const VectorCall&) const = default;
  };

  virtual ~SkillVectorSyncMixin();

  // Every step asked for so far, failed ones included, in call order.
  std::vector<VectorCall> vector_calls() const;
  // Makes every later step for `skill_id` fail with
  // std::runtime_error("vector index unavailable for <skill_id>") after it
  // is recorded.
  void fail_vector_steps_for(std::string skill_id);

  // Set by the combining class's constructor; the stand-in never reads them.
  std::shared_ptr<toolkits::vector::VectorStore> _vector_store;
  std::shared_ptr<toolkits::memory::protocols::EmbeddingProtocol> _embedding;
  std::string VECTOR_COLLECTION_NAME;

 protected:
  SkillVectorSyncMixin() = default;

  // Puts `record` into the index (here: records the step). Awaited on the
  // loop after the record's row is committed. Throws as set up by
  // fail_vector_steps_for.
  virtual runtime::Task<void> _sync_skill_to_vector(core::SkillRecord record);
  // Takes `skill_id` out of the index (here: records the step).
  virtual runtime::Task<void> _delete_skill_from_vector(std::string skill_id);

 private:
  void _record_step(const char* op, const std::string& skill_id);

  mutable std::mutex _calls_mu;
  std::vector<VectorCall> _calls;
  std::set<std::string> _failing;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::db
