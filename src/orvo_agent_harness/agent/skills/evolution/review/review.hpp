// The review package (orvo_agent_harness.agent.skills.evolution.review): one
// place from which the host takes the trajectory review's three names.
//
// Loading the package loads the pruner module and the host's reviewer module
// and passes their names through unchanged; the package defines nothing of
// its own beyond its export list. The heartbeat evaluator is not part of it:
// the host loads module `evaluator` by its own name.
//
// [INPUT]
// - review.pruner::prune_trajectory (POS: the decision skeleton of a run)
// - review.reviewer::SkillReviewResult, review_trajectory_with_llm
//   (POS: the host's background model review)
//
// [OUTPUT]
// - SkillReviewResult, prune_trajectory, review_trajectory_with_llm
// - EXPORTS: the export list, exactly these three names in this order
#pragma once

#include <array>
#include <string_view>

#include "orvo_agent_harness/agent/skills/evolution/review/pruner.hpp"
#include "orvo_agent_harness/agent/skills/evolution/review/reviewer.hpp"

namespace orvo_agent_harness::agent::skills::evolution::review {

// The package's export list: "SkillReviewResult", "prune_trajectory",
// "review_trajectory_with_llm".
extern const std::array<std::string_view, 3> EXPORTS;

}  // namespace orvo_agent_harness::agent::skills::evolution::review
