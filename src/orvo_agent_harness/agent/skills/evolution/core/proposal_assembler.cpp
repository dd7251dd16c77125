// Evolution proposal building: edit-summary split, diff and the proposal record.
#include "orvo_agent_harness/agent/skills/evolution/core/proposal_assembler.hpp"

#include <functional>
#include <string>
#include <vector>

#include "support/difflib.hpp"
#include "support/isotime.hpp"
#include "support/json_text.hpp"
#include "support/logging.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::agent::skills::evolution::core {
namespace {

// Only the first occurrence splits the variant; any later copy stays in the summary part, which
// then no longer parses as JSON.
constexpr std::string_view EDIT_SUMMARY_MARKER = "---EDIT_SUMMARY---";
constexpr std::string_view ORIGINAL_LABEL = "Original SKILL";
constexpr std::string_view PROPOSED_LABEL = "Proposed SKILL";
// Number of unchanged lines kept around each change in the diff hunks.
constexpr int DIFF_CONTEXT = 3;

// The static reference is looked up once, on the first call, and reused after that.
support::Logger& module_logger() {
  static support::Logger& log =
      support::get_logger("orvo_agent_harness.agent.skills.evolution.core.proposal_assembler");
  return log;
}

}  // namespace

EvolutionProposal ProposalAssembler::build_proposal(const SkillRecord& skill, EvolutionType evolution_type,
                                                    std::string_view best_variant, double score,
                                                    std::string_view reasoning, std::string_view task_context,
                                                    std::string_view trajectory, bool is_general) const {
  // The split comes first so that the diff, the proposed content and the summary all see the text
  // without the summary block.
  auto [proposed, edit_summary] = _split_edit_summary(best_variant);
  // A reference into `skill`, copied into `original_content` below.
  const std::string& previous =
      evolution_type == EvolutionType::OPTIMIZE_DESCRIPTION ? skill.description : skill.content;
  // The diff must be taken here, before `proposed` is moved into the record.
  std::string diff = _generate_diff(previous, proposed);

  EvolutionProposal proposal;
  proposal.skill_id = skill.skill_id;
  proposal.evolution_type = evolution_type;
  proposal.original_content = previous;
  proposal.proposed_content = std::move(proposed);
  proposal.diff = std::move(diff);
  proposal.score = score;
  proposal.reasoning = std::string(reasoning);
  proposal.task_context = std::string(task_context);
  proposal.trajectory = std::string(trajectory);
  proposal.is_general = is_general;
  proposal.edit_summary = std::move(edit_summary);
  proposal.created_at = support::now_local();

  module_logger().info("Built EvolutionProposal for skill %s (Score: %.2f)", skill.name, score);
  return proposal;
}

std::pair<std::string, std::optional<support::Value>> ProposalAssembler::_split_edit_summary(
    std::string_view content) {
  const std::size_t at = content.find(EDIT_SUMMARY_MARKER);
  if (at == std::string_view::npos) return {std::string(content), std::nullopt};

  // Trailing whitespace is cut, so "body\n\n---EDIT_SUMMARY---" gives "body".
  std::string text = support::py_rstrip(content.substr(0, at));
  const std::string summary = support::py_strip(content.substr(at + EDIT_SUMMARY_MARKER.size()));
  try {
    support::Value value = support::parse_json(summary);
    // A valid array, string or number is read but not kept, and falls through to the absent
    // result.
    if (value.is_object()) return {std::move(text), std::move(value)};
  } catch (const support::JsonDecodeError&) {
    // An unreadable summary is dropped; the text stays cut at the marker.
  }
  return {std::move(text), std::nullopt};
}

std::string ProposalAssembler::_generate_diff(std::string_view original, std::string_view new_text) const {
  std::string out;
  // The separator goes only before lines after the first, so the result has no final line feed and
  // stays "" when the diff emits nothing.
  const std::function<void(std::string_view)> append = [&out](std::string_view line) {
    if (!out.empty()) out += '\n';
    out += line;
  };
  // Each diff line, header and hunk lines included, is handed to `append` in order.
  support::unified_text_diff(original, new_text, false, ORIGINAL_LABEL, PROPOSED_LABEL, DIFF_CONTEXT, "", append);
  return out;
}

}  // namespace orvo_agent_harness::agent::skills::evolution::core
