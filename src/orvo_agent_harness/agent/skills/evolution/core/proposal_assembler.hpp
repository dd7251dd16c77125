// Evolution proposal building: turns the winning variant of a skill evolution
// into a reviewable EvolutionProposal with a unified diff and the model's
// edit summary.
//
// The variant may end with the marker "---EDIT_SUMMARY---" followed by one
// JSON object; that block is split off and kept as the proposal's
// `edit_summary`. Nothing is written to disk or to the skill store.
//
// [INPUT]
// - agent.skills.evolution.core.types::SkillRecord (POS: the host's skill evolution records)
// - agent.skills.evolution.core.types::EvolutionType (POS: the host's skill evolution records)
// - agent.skills.evolution.core.types::EvolutionProposal (POS: the host's skill evolution records)
//
// [OUTPUT]
// - ProposalAssembler: builds an EvolutionProposal from the best variant of an evolution
//
// [POS]
// The last step of an evolution before the host's review of the change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvo_agent_harness/agent/skills/evolution/core/types.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::core {

// Builds proposals. Keeps no state: one instance may serve any number of calls.
class ProposalAssembler {
 public:
  // The proposal for `best_variant` (the new content, or the new description
  // for OPTIMIZE_DESCRIPTION, possibly followed by an edit-summary block):
  // the previous text is the skill's description for OPTIMIZE_DESCRIPTION and
  // its content otherwise; `diff` compares it with the variant's text;
  // `created_at` is the local date and time without a zone. Logs at info
  // "Built EvolutionProposal for skill <name> (Score: <score, 2 decimals>)".
  // Raises only what building the record or logging raises.
  EvolutionProposal build_proposal(const SkillRecord& skill, EvolutionType evolution_type,
                                   std::string_view best_variant, double score, std::string_view reasoning,
                                   std::string_view task_context = "", std::string_view trajectory = "",
                                   bool is_general = false) const;

  // Splits `content` at the first "---EDIT_SUMMARY---": the text before it,
  // right-stripped, and the text after it read as one JSON object (absent when
  // it is not exactly one object). Without the marker: `content` unchanged and
  // absent. Raises nothing.
  static std::pair<std::string, std::optional<support::Value>> _split_edit_summary(std::string_view content);

  // The unified diff of the two texts' lines (line breaks dropped), labels
  // "Original SKILL" and "Proposed SKILL", 3 lines of context, lines joined
  // with "\n" and no final line feed; "" when the line lists are equal.
  std::string _generate_diff(std::string_view original, std::string_view new_text) const;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::core
