// Skill edit application: turns a language model's edit answer into new
// SKILL.md text.
//
// The answer is the whole new text, several whole files under "*** File:"
// headers, or SEARCH/REPLACE blocks applied through the host's fuzzy matcher.
// Every operation is a pure, synchronous text function; only the
// SEARCH/REPLACE applier writes debug log lines.
//
// [INPUT]
// - utils.fuzzy_match::fuzzy_find (POS: the host's progressive matcher of SEARCH texts)
//
// [OUTPUT]
// - PatchType: the answer formats, a string enumeration
// - SkillPatchResult: the result of applying one answer
// - apply_skill_patch: detects or takes the format and applies the answer
// - detect_patch_type: tells the format of an answer
// - parse_multi_file_full: splits a multi-file answer into its files
// - PatchError: a patch that cannot be applied
// - SKILL_FILENAME: "SKILL.md", the file a multi-file answer must contain
// - SEARCH_REPLACE_PATTERN: the pattern of one SEARCH/REPLACE block
// - compute_unified_diff: the unified diff that turns one text into another
// - logger: the module's logger
//
// [POS]
// The evolution side's applier of model-written skill edits.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvo_agent_harness/utils/fuzzy_match.hpp"

// Declared only, to keep the regex and logging headers out of this one:
// include support/regex.hpp or support/logging.hpp to use the objects.
namespace support {
class Logger;
class Regex;
}  // namespace support

namespace orvo_agent_harness::agent::skills::evolution::pipeline {

// The answer formats. Each member stands for its text value ("auto", "full",
// "diff", "multi_file_full"), compares equal to it and converts to it with
// `to_string`.
enum class PatchType { AUTO, FULL, DIFF, MULTI_FILE_FULL };

// The text value of a member.
std::string_view to_string(PatchType type);

// True when `text` is the text value of `type`.
bool operator==(PatchType type, std::string_view text);

// Path to file text, in the order in which the answer first names the paths.
using FileMap = std::vector<std::pair<std::string, std::string>>;

// The result of applying one answer. On success `content` holds the new
// SKILL.md text and `error_message` is empty; on failure `content` is empty,
// `error_message` holds the reason and `auxiliary_files` is empty.
struct SkillPatchResult {
  bool success = false;
  std::string content;
  std::string error_message;
  // Whole text: 1; multi-file: the number of files taken; SEARCH/REPLACE: the
  // number of blocks applied (also before a block that was not found).
  int num_changes_applied = 0;
  // Every file of a multi-file answer other than SKILL.md.
  FileMap auxiliary_files;

  // The value of `success`.
  bool ok() const { return success; }

  bool operator==(const SkillPatchResult&) const = default;
};

// A patch that cannot be applied. No operation here raises it;
// `apply_skill_patch` turns one that reaches it into a failed result.
class PatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file that a multi-file answer must contain; the default file name of
// the diff headers.
inline constexpr std::string_view SKILL_FILENAME = "SKILL.md";

// One SEARCH/REPLACE block (dot-matches-all): group 1 the SEARCH text, group 2
// the REPLACE text. Compiled once, when the module is loaded.
extern const support::Regex SEARCH_REPLACE_PATTERN;

// The module's logger, "orvo_agent_harness.agent.skills.evolution.pipeline.patch".
support::Logger& logger();

// Tells the format of an answer: MULTI_FILE_FULL when some line starts with
// "***", optional white space (across lines too) and "File" or "Begin Files";
// else DIFF when the text contains "<<<<<<< SEARCH"; else FULL. Never AUTO;
// raises nothing.
PatchType detect_patch_type(std::string_view content);

// Applies an edit answer to the current SKILL.md text `original_content`.
// AUTO is first replaced by `detect_patch_type(llm_output)`; then
// MULTI_FILE_FULL and DIFF run their appliers and anything else runs the
// whole-text applier. An error raised inside an applier becomes a failed
// result: a PatchError gives its own message, any other std::exception
// "Unexpected error: " and its message; `num_changes_applied` is then 0.
// Nothing is logged by the guard.
SkillPatchResult apply_skill_patch(std::string_view original_content, std::string_view llm_output,
                                   PatchType patch_type = PatchType::AUTO);

// The same with the format given as a text value: "auto" detects, the other
// member texts select their member, and an unknown text selects the
// whole-text applier.
SkillPatchResult apply_skill_patch(std::string_view original_content, std::string_view llm_output,
                                   std::string_view patch_type);

// Splits a multi-file answer into its files: for each "*** File: <path>"
// header, the text up to the next header or the end, with the line feeds at
// both of its ends removed. Headers with an empty path are skipped; a repeated
// path takes the later text and keeps its first position. Empty when there is
// no header. Raises nothing.
FileMap parse_multi_file_full(std::string_view llm_output);

// The unified diff ("--- a/<filename>", "+++ b/<filename>", hunks) that turns
// `original` into `updated`, lines kept with their own line breaks, with
// `context` unchanged lines around each change; "" when the texts have the
// same lines. A last line without a line break is followed by a line feed and
// the line "\ No newline at end of file".
// Raises std::invalid_argument when `context` is negative.
std::string compute_unified_diff(std::string_view original, std::string_view updated,
                                 std::string_view filename = SKILL_FILENAME, int context = 3);

// Module-private operations, declared here for the module's tests.

// The whole-text applier: the answer trimmed of white space at both ends, or
// the failure "Empty FULL content".
SkillPatchResult _apply_full_content(std::string_view llm_output);

// The multi-file applier: SKILL.md (exact name, else the first path equal to
// it in lower case) becomes the content and the other files the auxiliary
// files. Failures: "No *** File: blocks found in multi-file output",
// "Multi-file output missing SKILL.md".
SkillPatchResult _apply_multi_file_full(std::string_view llm_output);

// The SEARCH/REPLACE applier. Blocks are applied in order to the running
// text; a blank SEARCH appends the REPLACE text, any other replaces the
// stretch the matcher matched, at the matcher's position (a matched text that
// is not there counts as not found). At the first SEARCH text
// that is not found it fails with a diagnostic message for the model and the
// count of blocks applied before. Logs one debug line per applied block.
// Whatever the matcher raises propagates.
SkillPatchResult _apply_search_replace(std::string_view original, std::string_view llm_output);

// Every line stripped of trailing white space, joined with "\n" (so the text
// loses one final line break and every kind of line break becomes "\n").
std::string _strip_trailing_whitespace(std::string_view text);

// The lines of `content` that contain words of `target` (lower-cased, as
// substrings, each repetition counted), best first, equal scores in line
// order, at most `max_results`: pairs of the unstripped line and its 1-based
// number.
std::vector<std::pair<std::string, int>> _find_similar_lines(std::string_view target, std::string_view content,
                                                             std::size_t max_results = 5);

// The matcher the SEARCH/REPLACE applier calls: the running text first, the
// normalised SEARCH text second.
using FuzzyFinder =
    std::function<std::optional<utils::FuzzyMatch>(std::string_view text, std::string_view search)>;

// Test seam: while alive, the applier calls `finder` instead of the host's
// `fuzzy_find`. Instances nest; the innermost one wins. Not thread-safe: for
// tests that run one applier at a time.
class ScopedFuzzyFinder {
 public:
  explicit ScopedFuzzyFinder(FuzzyFinder finder);
  ~ScopedFuzzyFinder();
  ScopedFuzzyFinder(const ScopedFuzzyFinder&) = delete;
  ScopedFuzzyFinder& operator=(const ScopedFuzzyFinder&) = delete;

 private:
  FuzzyFinder finder_;
  const FuzzyFinder* previous_;
};

}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
