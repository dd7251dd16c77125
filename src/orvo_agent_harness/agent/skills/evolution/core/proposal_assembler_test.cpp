/*
 * Table-driven tests cover the edit-summary split, the line diff and the full proposal record,
 * with each failure tagged by its case name. The log message is checked through
 * support::LogCapture, keyed by the module's logger name.
 */
#include "orvo_agent_harness/agent/skills/evolution/core/proposal_assembler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_text.hpp"
#include "support/logging.hpp"

namespace orvo_agent_harness::agent::skills::evolution::core {
namespace {

// Must equal the name the assembler registers its logger under.
constexpr std::string_view LOGGER = "orvo_agent_harness.agent.skills.evolution.core.proposal_assembler";

// In the "nothing after the marker" case the ideographic space is stripped too, and the empty
// remainder fails to parse. In the mid-line case both spaces before the marker go, and the summary
// needs no line break.
TEST(SplitEditSummary, CutsAtTheFirstMarkerAndReadsOneObject) {
  const struct {
    const char* name;
    std::string content;
    std::string text;
    std::string summary;  // JSON text of the expected object; "" for absent
  } cases[] = {
      {"no marker: unchanged, trailing line feed kept", "body\n\n", "body\n\n", ""},
      {"object after the marker line", "body\n\n---EDIT_SUMMARY---\n{\"change\": \"x\", \"n\": 2}\n", "body",
       R"({"change": "x", "n": 2})"},
      {"array", "body\n---EDIT_SUMMARY---\n[1]", "body", ""},
      {"string", "body\n---EDIT_SUMMARY---\n\"s\"", "body", ""},
      {"number", "body\n---EDIT_SUMMARY---\n3", "body", ""},
      {"nothing after the marker", "body \u3000\n---EDIT_SUMMARY---", "body", ""},
      {"fenced object", "body\n---EDIT_SUMMARY---\n```json\n{\"a\": 1}\n```", "body", ""},
      {"second marker before the object is unreadable", "b\n---EDIT_SUMMARY---\n---EDIT_SUMMARY---\n{}", "b", ""},
      {"second marker after the object is unreadable", "b\n---EDIT_SUMMARY---\n{}\n---EDIT_SUMMARY---", "b", ""},
      {"marker in the middle of a line", "keep this  ---EDIT_SUMMARY---{\"a\": \"\u00e9\"}", "keep this",
       "{\"a\": \"\u00e9\"}"},
  };
  for (const auto& c : cases) {
    const auto [text, summary] = ProposalAssembler::_split_edit_summary(c.content);
    EXPECT_EQ(text, c.text) << c.name;
    // An empty expectation means absent; otherwise the object is compared as re-serialised JSON,
    // which fixes the ", " and ": " spacing.
    if (c.summary.empty()) {
      EXPECT_FALSE(summary.has_value()) << c.name;
    } else {
      ASSERT_TRUE(summary.has_value()) << c.name;
      EXPECT_EQ(support::dump_json(*summary), c.summary) << c.name;
    }
  }
}

TEST(GenerateDiff, DiffsLinesWithoutTheirBreaks) {
  std::string long_text;
  for (int i = 1; i <= 20; ++i) long_text += "line " + std::to_string(i) + "\n";
  std::string changed = long_text;
  changed.replace(changed.find("line 10\n"), 8, "LINE 10\n");
  const struct {
    const char* name;
    std::string original;
    std::string proposed;
    std::string expected;
  } cases[] = {
      {"identical", "a\nb", "a\nb", ""},
      {"only CRLF against LF", "a\r\nb\r\n", "a\nb\n", ""},
      {"only a final line feed", "a\nb\n", "a\nb", ""},
      {"from the empty text to two lines", "", "x\ny\n", "--- Original SKILL\n+++ Proposed SKILL\n@@ -0,0 +1,2 @@\n+x\n+y"},
      {"one change in the middle of a long text", long_text, changed,
       "--- Original SKILL\n+++ Proposed SKILL\n@@ -7,7 +7,7 @@\n line 7\n line 8\n line 9\n-line 10\n"
       "+LINE 10\n line 11\n line 12\n line 13"},
  };
  // The CRLF and final line feed cases give "" because lines are compared without their breaks;
  // from the empty text the hunk header reads -0,0.
  const ProposalAssembler assembler;
  for (const auto& c : cases) EXPECT_EQ(assembler._generate_diff(c.original, c.proposed), c.expected) << c.name;
}

// Both the description and the content are set so each evolution type can be seen picking its own
// previous text.
SkillRecord sample_skill() {
  SkillRecord skill;
  skill.skill_id = "skill-42";
  skill.name = "csv-cleaner";
  skill.description = "Cleans CSV files";
  skill.content = "# CSV\nstep one\n";
  return skill;
}

TEST(BuildProposal, FillsTheRecordAndLogsTheSkillName) {
  support::LogCapture capture;
  const ProposalAssembler assembler;
  // The "\n\n" before the marker is stripped, so the proposal holds "# CSV\nstep 1" and the diff
  // sees two lines on each side: -1,2 +1,2.
  const EvolutionProposal p = assembler.build_proposal(
      sample_skill(), EvolutionType::FIX, "# CSV\nstep 1\n\n---EDIT_SUMMARY---\n{\"why\": \"clarity\"}", 0.8,
      "best of three", "clean data", "trace report", true);
  EXPECT_EQ(p.skill_id, "skill-42");
  EXPECT_TRUE(p.evolution_type == EvolutionType::FIX);
  EXPECT_EQ(p.original_content, "# CSV\nstep one\n");
  EXPECT_EQ(p.proposed_content, "# CSV\nstep 1");
  EXPECT_EQ(p.diff, "--- Original SKILL\n+++ Proposed SKILL\n@@ -1,2 +1,2 @@\n # CSV\n-step one\n+step 1");
  EXPECT_EQ(p.score, 0.8);
  EXPECT_EQ(p.reasoning, "best of three");
  EXPECT_EQ(p.task_context, "clean data");
  EXPECT_EQ(p.trajectory, "trace report");
  EXPECT_TRUE(p.is_general);
  ASSERT_TRUE(p.edit_summary.has_value());
  EXPECT_EQ(support::dump_json(*p.edit_summary), R"({"why": "clarity"})");
  // Local time without a zone, as build_proposal stamps it.
  EXPECT_FALSE(p.created_at.is_aware());
  // The score 0.8 is printed with two decimals as 0.80.
  EXPECT_EQ(capture.messages(LOGGER),
            std::vector<std::string>{"Built EvolutionProposal for skill csv-cleaner (Score: 0.80)"});
}

TEST(BuildProposal, OptimizeDescriptionDiffsTheDescription) {
  const ProposalAssembler assembler;
  // Leaves the last three arguments at their defaults; the variant has no marker, so no summary is
  // kept, and the one-line texts give the short hunk header @@ -1 +1 @@.
  const EvolutionProposal p =
      assembler.build_proposal(sample_skill(), EvolutionType::OPTIMIZE_DESCRIPTION, "Cleans and checks CSV files", 0.5,
                               "clearer");
  EXPECT_EQ(p.original_content, "Cleans CSV files");
  EXPECT_EQ(p.proposed_content, "Cleans and checks CSV files");
  EXPECT_EQ(p.diff,
            "--- Original SKILL\n+++ Proposed SKILL\n@@ -1 +1 @@\n-Cleans CSV files\n+Cleans and checks CSV files");
  EXPECT_EQ(p.task_context, "");
  EXPECT_EQ(p.trajectory, "");
  EXPECT_FALSE(p.is_general);
  EXPECT_FALSE(p.edit_summary.has_value());
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::core
