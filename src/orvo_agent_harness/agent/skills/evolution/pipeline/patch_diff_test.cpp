/*
 * Checks compute_unified_diff three ways: against fixed expected diff texts, by rejecting a
 * negative context, and by round trip, where apply_diff applies each diff of random texts back to
 * the original and must rebuild the updated text. The fixed cases cover hunks merged or split by
 * context size, empty texts, kept CRLF, non-ASCII file names, the no-newline marker, other
 * splitlines breaks, and ill-formed UTF-8. apply_diff takes only the output of
 * compute_unified_diff: two header lines, then hunks.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvo_agent_harness/agent/skills/evolution/pipeline/patch.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {
namespace {

// Includes its own line feed, so it can be compared with a whole line that splitlines returns with
// its break kept.
constexpr std::string_view NO_NEWLINE = "\\ No newline at end of file\n";

TEST(ComputeUnifiedDiff, MatchesTheHostDiffText) {
  std::string ten, changed;
  for (int i = 1; i <= 10; ++i) {
    ten += "l" + std::to_string(i) + "\n";
    changed += (i == 2 || i == 9 ? "L" : "l") + std::to_string(i) + "\n";
  }
  const std::string head = "--- a/SKILL.md\n+++ b/SKILL.md\n";
  const struct {
    const char* name;
    std::string original;
    std::string updated;
    std::string filename;
    int context;
    std::string expected;
  } cases[] = {
      {"the documented example", "one\ntwo\nthree\n", "one\nTWO\nthree\n", "SKILL.md", 3,
       head + "@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n"},
      {"equal texts", "a\nb\n", "a\nb\n", "SKILL.md", 3, ""},
      {"two empty texts", "", "", "SKILL.md", 3, ""},
      {"insert into the empty text", "", "x\n", "SKILL.md", 3, head + "@@ -0,0 +1 @@\n+x\n"},
      {"remove the only line", "x\n", "", "SKILL.md", 3, head + "@@ -1 +0,0 @@\n-x\n"},
      {"lines 2 and 9 share a hunk with context 3", ten, changed, "SKILL.md", 3,
       head + "@@ -1,10 +1,10 @@\n l1\n-l2\n+L2\n l3\n l4\n l5\n l6\n l7\n l8\n-l9\n+L9\n l10\n"},
      {"lines 2 and 9 split with context 1", ten, changed, "SKILL.md", 1,
       head + "@@ -1,3 +1,3 @@\n l1\n-l2\n+L2\n l3\n@@ -8,3 +8,3 @@\n l8\n-l9\n+L9\n l10\n"},
      {"context 0 has no unchanged lines", ten, changed, "SKILL.md", 0,
       head + "@@ -2 +2 @@\n-l2\n+L2\n@@ -9 +9 @@\n-l9\n+L9\n"},
      {"CRLF kept, custom non-ASCII file name", "a\r\nb\r\n", "a\r\nB\r\n", "docs/r\u00e9 \u212A.md", 3,
       "--- a/docs/r\u00e9 \u212A.md\n+++ b/docs/r\u00e9 \u212A.md\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+B\r\n"},
      {"a line feed added to the last line", "abc", "abc\n", "SKILL.md", 3,
       head + "@@ -1 +1 @@\n-abc\n" + std::string(NO_NEWLINE) + "+abc\n"},
      {"both last lines without a line feed", "a\nb", "a\nc", "SKILL.md", 3,
       head + "@@ -1,2 +1,2 @@\n a\n-b\n" + std::string(NO_NEWLINE) + "+c\n" + std::string(NO_NEWLINE)},
      {"other line breaks count as line ends", "a\u2028b\rc", "a\u2028B\rc", "SKILL.md", 3,
       head + "@@ -1,3 +1,3 @@\n a\u2028-b\r+B\r c\n" + std::string(NO_NEWLINE)},
      {"ill-formed UTF-8 read as U+FFFD", "a\n\xff\n", "a\nb\xc3\n", "SKILL.md", 3,
       head + "@@ -1,2 +1,2 @@\n a\n-\ufffd\n+b\ufffd\n"},
  };
  // Each case's name goes into the failure message, so a mismatch points at its row.
  for (const auto& c : cases) {
    EXPECT_EQ(compute_unified_diff(c.original, c.updated, c.filename, c.context), c.expected) << c.name;
  }
}

TEST(ComputeUnifiedDiff, RejectsNegativeContext) {
  EXPECT_THROW(compute_unified_diff("a\n", "b\n", SKILL_FILENAME, -1), std::invalid_argument);
}

// Applies a diff of compute_unified_diff to `original`, as a patch tool would.
std::string apply_diff(const std::string& original, const std::string& diff) {
  // Lines keep their breaks, so copied and compared lines match the original byte for byte.
  const std::vector<std::string> old_lines = support::splitlines(original, true);
  std::vector<std::string> lines = support::splitlines(diff, true);
  std::string out;
  std::size_t next_old = 0;  // 0-based index of the next old line not yet copied
  // Starts after the "---" and "+++" lines. An empty diff has no lines, so the loop is skipped and
  // the original is copied whole.
  for (std::size_t i = 2; i < lines.size();) {
    // "@@ -s[,n] +s[,n] @@"
    const std::string& header = lines[i++];
    // Offset 4 skips "@@ -". stoul stops at the comma or space after the old start.
    std::size_t start = std::stoul(header.substr(4));
    const std::size_t comma = header.find(',');
    const std::size_t plus = header.find(" +");
    // A count of zero means the start names the line after which to insert, so "@@ -0,0 +1 @@"
    // copies nothing first. The comma must come before " +", because in "@@ -1 +0,0 @@" the ",0"
    // belongs to the new range.
    const bool empty_old = comma != std::string::npos && comma < plus && header.substr(comma, 3) == ",0 ";
    const std::size_t first_old = empty_old ? start : start - 1;
    // Copies the unchanged old lines before this hunk. at() throws if a header points past the
    // original.
    for (; next_old < first_old; ++next_old) out += old_lines.at(next_old);
    while (i < lines.size() && lines[i].rfind("@@ ", 0) != 0) {
      std::string line = lines[i++];
      // Looks one line ahead for the marker that follows a line without a break.
      if (i < lines.size() && lines[i] == NO_NEWLINE) {
        line.pop_back();  // the line feed written before the marker
        ++i;
      }
      // Context and removed lines must equal the next old line, so a misplaced hunk fails the test
      // instead of yielding wrong output.
      if (line[0] == ' ' || line[0] == '-') {
        EXPECT_EQ(line.substr(1), old_lines.at(next_old));
        ++next_old;
      }
      if (line[0] == ' ' || line[0] == '+') out += line.substr(1);
    }
  }
  // Copies the old lines after the last hunk.
  for (; next_old < old_lines.size(); ++next_old) out += old_lines[next_old];
  return out;
}

TEST(ComputeUnifiedDiff, RandomEditsRoundTrip) {
  // A fixed seed makes any failing round repeat.
  std::mt19937 rng(20261213);
  // The pool mixes LF and CRLF lines, an empty line, a non-ASCII line and "d", which has no break.
  const std::vector<std::string> pool = {"a\n", "b\n", "c\r\n", "d", "e\n", "\n", "\u00e9\n"};
  auto random_text = [&](std::size_t max_lines) {
    std::string text;
    // n ranges from 0 to max_lines. Skipped lines make some texts shorter than n.
    const std::size_t n = rng() % (max_lines + 1);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& line = pool[rng() % pool.size()];
      // A line without a break can only be the last one.
      if (line.back() != '\n' && i + 1 != n) continue;
      text += line;
    }
    return text;
  };
  for (int round = 0; round < 300; ++round) {
    // Now and then texts of hundreds of lines, in which every line recurs
    // often enough to be popular for the line matcher.
    const std::size_t max_lines = round % 30 == 29 ? 1500 : 12;
    const std::string a = random_text(max_lines);
    const std::string b = random_text(max_lines);
    // The context varies from 0 to 3.
    const int context = static_cast<int>(rng() % 4);
    const std::string diff = compute_unified_diff(a, b, SKILL_FILENAME, context);
    // The diff is empty exactly when the texts are equal.
    EXPECT_EQ(diff.empty(), a == b);
    // On failure, both texts are printed in Python repr with the diff, so the case can be rebuilt.
    EXPECT_EQ(apply_diff(a, diff), b) << support::py_str_repr(a) << " -> " << support::py_str_repr(b) << "\n"
                                      << diff;
  }
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
