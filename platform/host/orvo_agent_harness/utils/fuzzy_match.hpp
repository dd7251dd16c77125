// Stand-in for the host's progressive fuzzy matcher of SEARCH texts.
//
// `fuzzy_find` looks for a SEARCH text in a content text at seven levels of
// growing tolerance and stops at the first level that finds it. Whatever it
// returns is a literal part of the content.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo_agent_harness::utils {

// The number of tolerance levels that `fuzzy_find` tries.
inline constexpr int FUZZY_LEVELS = 7;

// The least line-similarity ratio that the last level accepts.
inline constexpr double FUZZY_SIMILARITY_THRESHOLD = 0.8;

// One match of `fuzzy_find`.
struct FuzzyMatch {
  // The stretch of the content that matched, copied literally from it. For a
  // match of whole lines it ends before the last line's line break ("\n" or
  // "\r\n"). Never empty.
  std::string matched_text;
  // Byte offset of `matched_text` in the content.
  std::size_t start = 0;
  // The level that found it, 1 (exact) to FUZZY_LEVELS (similarity).
  int level = 0;
  // 1.0 for levels 1 to 6; the window's similarity ratio at the last level.
  double similarity = 1.0;
};

// Finds `search` in `content`, trying in turn:
//   1. the exact text anywhere in the content;
//   then windows of whole content lines (lines split at "\n"), as many as
//   `search` has lines once its blank first and last lines are dropped, equal
//   line by line after
//   2. removing trailing white space;
//   3. also removing carriage returns;
//   4. also removing leading white space;
//   5. also collapsing inner runs of white space to one space;
//   6. also folding typographic quotes and dashes to ASCII;
//   7. or else the leftmost window with the best similarity ratio (over code
//      points, of the level-6 forms joined by "\n"), if it is at least
//      FUZZY_SIMILARITY_THRESHOLD.
// The leftmost window wins within a level. White space is Python's set.
// Returns nothing when no level finds it or when `search` is blank.
// Raises nothing for text input.
std::optional<FuzzyMatch> fuzzy_find(std::string_view content, std::string_view search);

}  // namespace orvo_agent_harness::utils
