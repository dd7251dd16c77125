// The review package's facade. Its library depends on the pruner module and
// the host's reviewer module, so loading it loads both.
#include "orvo_agent_harness/agent/skills/evolution/review/review.hpp"

namespace orvo_agent_harness::agent::skills::evolution::review {

const std::array<std::string_view, 3> EXPORTS = {"SkillReviewResult", "prune_trajectory",
                                                 "review_trajectory_with_llm"};

}  // namespace orvo_agent_harness::agent::skills::evolution::review
