// Stand-in for the host's background skill reviewer (module
// orvo_agent_harness.agent.skills.evolution.review.reviewer): a model reads
// the pruned skeleton of a finished run and says whether it holds a reusable
// skill pattern.
#pragma once

#include <memory>
#include <string>

#include "chat/model.hpp"
#include "runtime/task.hpp"

namespace orvo_agent_harness::agent::skills::evolution::review {

// The outcome of one review. A review that could not be done reads as "no
// skill" (`should_create_skill` false) with the reason in `reasoning`.
struct SkillReviewResult {
  bool should_create_skill = false;
  std::string skill_name;
  std::string description;
  std::string reasoning;
};

// Asks `llm` to review `trajectory` (a skeleton as prune_trajectory gives it)
// and reads its answer, a JSON object with the keys "should_create_skill"
// (boolean), "skill_name", "description" and "reasoning" (texts; a missing
// key keeps its default). Never raises an ordinary error: a failed model
// call or an answer that is not such an object gives the neutral result
// with `reasoning` "Review failed: <error type>" and a warning in the log
// "[SkillReviewer] Review failed: %s". An empty trajectory is not sent: it
// gives the neutral result with `reasoning` "Empty trajectory".
// `llm` must not be null and must outlive the task.
runtime::Task<SkillReviewResult> review_trajectory_with_llm(std::string trajectory,
                                                            std::shared_ptr<chat::BaseChatModel> llm);

}  // namespace orvo_agent_harness::agent::skills::evolution::review
