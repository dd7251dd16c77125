/*
 * Tests the skill patch module: patch type names and detection, splitting multi-file answers
 * (checked against Python's re on random answers), picking SKILL.md from them, trimming full
 * content, dispatch in apply_skill_patch, the SEARCH/REPLACE applier with its not-found
 * diagnostics and debug logging, and its helper functions. Most applier tests install exact_only
 * through ScopedFuzzyFinder, so their expected results depend on the applier alone. A few run the
 * host matcher to show its tolerance of white space and line ends. Results are compared as whole
 * SkillPatchResult values built by ok and failed, and PrintTo makes a mismatch readable.
 */
#include "orvo_agent_harness/agent/skills/evolution/pipeline/patch.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/logging.hpp"
#include "support/testing/python_reference.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {

// Defined in the pipeline namespace rather than the anonymous one, so gtest's argument-dependent
// lookup finds it for SkillPatchResult. Strings print in Python repr, and auxiliary files only as
// a count.
void PrintTo(const SkillPatchResult& r, std::ostream* os) {
  *os << "{success=" << r.success << ", content=" << support::py_str_repr(r.content)
      << ", error_message=" << support::py_str_repr(r.error_message) << ", n=" << r.num_changes_applied
      << ", aux=" << r.auxiliary_files.size() << "}";
}

namespace {

// The logger name whose records LogCapture is filtered by.
constexpr std::string_view LOGGER = "orvo_agent_harness.agent.skills.evolution.pipeline.patch";

// Puts each text on its own lines and ends the block with a line feed, so blocks can be
// concatenated into one answer.
std::string block(std::string_view search, std::string_view replace) {
  return "<<<<<<< SEARCH\n" + std::string(search) + "\n=======\n" + std::string(replace) + "\n>>>>>>> REPLACE\n";
}

// A success has an empty error message. n is the count of changes the applier reports.
SkillPatchResult ok(std::string content, int n, FileMap aux = {}) {
  return SkillPatchResult{true, std::move(content), "", n, std::move(aux)};
}

// n defaults to 0. Not-found cases pass the number of blocks applied before the failing one.
SkillPatchResult failed(std::string message, int n = 0) { return SkillPatchResult{false, "", std::move(message), n, {}}; }

// A matcher that finds only the exact text, so tests pin the applier alone.
std::optional<utils::FuzzyMatch> exact_only(std::string_view text, std::string_view search) {
  // Only the first occurrence is found.
  const std::size_t pos = text.find(search);
  if (pos == std::string_view::npos) return std::nullopt;
  // The matched text is the search text itself, at its first byte offset.
  return utils::FuzzyMatch{std::string(search), pos, 1, 1.0};
}

// to_string yields lower-case names, and comparison with a string is case-sensitive, so "DIFF"
// does not match.
TEST(PatchType, ComparesEqualToItsText) {
  EXPECT_EQ(to_string(PatchType::AUTO), "auto");
  EXPECT_EQ(to_string(PatchType::FULL), "full");
  EXPECT_EQ(to_string(PatchType::DIFF), "diff");
  EXPECT_EQ(to_string(PatchType::MULTI_FILE_FULL), "multi_file_full");
  EXPECT_TRUE(PatchType::DIFF == "diff");
  EXPECT_FALSE(PatchType::DIFF == "DIFF");
}

// The SEARCH marker counts only with exactly one space and upper case, while the file header needs
// three asterisks at the start of a line. Any word beginning "File" counts, and the white space
// after the asterisks may cross a line end. The last case holds both forms and is taken as
// multi-file, which shows that the multi-file rule is checked first. An empty answer falls through
// to FULL.
TEST(DetectPatchType, FirstRuleThatHoldsDecides) {
  const struct {
    const char* answer;
    PatchType expected;
  } cases[] = {
      {"", PatchType::FULL},
      {"text\n<<<<<<< SEARCH\na\n", PatchType::DIFF},
      {"<<<<<<<SEARCH\na", PatchType::FULL},   // no space
      {"<<<<<<<  SEARCH\na", PatchType::FULL},  // two spaces
      {"<<<<<<< search\na", PatchType::FULL},   // lower case
      {" *** File: a\nx", PatchType::FULL},     // leading space
      {"**** File: a\nx", PatchType::FULL},     // four asterisks
      {"*** file: a\nx", PatchType::FULL},      // lower-case word
      {"*** Begin Files\n", PatchType::MULTI_FILE_FULL},
      {"intro\n***\nFile: x\n", PatchType::MULTI_FILE_FULL},  // white space spans the line end
      {"*** Filesystem notes", PatchType::MULTI_FILE_FULL},   // a longer word counts
      {"*** File: SKILL.md\n<<<<<<< SEARCH\na\n=======\nb\n>>>>>>> REPLACE", PatchType::MULTI_FILE_FULL},
  };
  // The answer prints in Python repr, so control characters and line ends show.
  for (const auto& c : cases) EXPECT_EQ(detect_patch_type(c.answer), c.expected) << support::py_str_repr(c.answer);
}

// A path is the header's capture with white space trimmed. Its text runs to the next header or to
// the end, with line feeds but not other white space trimmed from both ends. So "line2\r" keeps
// its CR, and a last line of spaces stays.
TEST(ParseMultiFileFull, SplitsFilesAsTheHeaderPatternReadsThem) {
  const struct {
    const char* name;
    const char* answer;
    FileMap expected;
  } cases[] = {
      {"blank lines after the header go, indentation stays",
       "*** File: SKILL.md\n\n   \n  indented\nbody\n\n*** File: b.txt\nB\n",
       {{"SKILL.md", "  indented\nbody"}, {"b.txt", "B"}}},
      {"an empty header takes the next line as its path", "*** File:\n*** File: b\ntext", {{"*** File: b", "text"}}},
      {"CR after the path belongs to the header, file lines keep theirs",
       "*** File: SKILL.md\r\nline1\r\nline2\r\n",
       {{"SKILL.md", "line1\r\nline2\r"}}},
      {"preamble ignored, closing marker ends the last file",
       "*** Begin Files\n*** File: SKILL.md\nA\n*** End Files\n",
       {{"SKILL.md", "A\n*** End Files"}}},
      {"a repeated path keeps its place and takes the later text",
       "*** File: a\n1\n*** File: b\n2\n*** File: a\n3\n",
       {{"a", "3"}, {"b", "2"}}},
      {"an empty path at the end is skipped", "*** File: SKILL.md\nA\n*** File:   \n\n", {{"SKILL.md", "A"}}},
      {"a last line of spaces before the next header stays", "*** File: SKILL.md\nA\n\n  \n*** File: b\nB",
       {{"SKILL.md", "A\n\n  "}, {"b", "B"}}},
      {"asterisks and File: on different lines", "***\nFile: x\nX", {{"x", "X"}}},
      {"inner white space of the path stays, trailing goes", "*** File: a b  \nX", {{"a b", "X"}}},
      {"no header", "*** Begin Files\nnothing", {}},
      {"header without text", "*** File: SKILL.md", {{"SKILL.md", ""}}},
      {"invalid UTF-8 reads as U+FFFD", "\xff\xff\n*** File: SKILL.md\n\xfe body\n*** File: b\nB",
       {{"SKILL.md", "\ufffd body"}, {"b", "B"}}},
  };
  // FileMap equality also checks order, so the repeated-path case proves that a path keeps its
  // first position.
  for (const auto& c : cases) EXPECT_EQ(parse_multi_file_full(c.answer), c.expected) << c.name;
}

TEST(ParseMultiFileFull, MatchesPython311ReOnRandomAnswers) {
  // Answers pieced together from header parts, white space of every kind
  // and text, parsed by the header pattern with python's re.
  const std::vector<std::string> pieces = {"*** File:", "*** File: ", "***", " File:", "File:", "*** Begin Files",
                                           "\n", "\n", "\n", " ", "\t", "\r", "\r\n", "\u2028", "\u00a0",
                                           "\u3000", "\x0b", "SKILL.md", "a b", "x", "*", "\u65e5"};
  // A fixed seed keeps the 2000 answers the same on every run.
  std::mt19937 rng(4101);
  std::vector<std::string> answers;
  for (int c = 0; c < 2000; ++c) {
    std::string answer;
    // Each answer joins 0 to 23 random pieces, so headers, stray asterisks and every kind of
    // Unicode white space meet in many orders.
    for (std::size_t k = rng() % 24; k > 0; --k) answer += pieces[rng() % pieces.size()];
    answers.push_back(answer);
  }
  // The script reads the answers from the JSON file named by its first argument. It writes one
  // list of [path, text] pairs per answer to the second. Its dict keeps a repeated path at its
  // first place with the later text, which the C++ parser must reproduce.
  const support::Value expected = support::testing::run_python(R"(import json, re, sys
header = re.compile(r"^\*{3}\s*File:\s*(.+?)\s*$", re.MULTILINE)
def parse(answer):
    matches = list(header.finditer(answer))
    files = {}
    for i, m in enumerate(matches):
        path = m.group(1).strip()
        end = matches[i + 1].start() if i + 1 < len(matches) else len(answer)
        if path:
            files[path] = answer[m.end():end].strip("\n")
    return [[path, text] for path, text in files.items()]
with open(sys.argv[1], encoding="utf-8") as f:
    answers = json.load(f)
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump([parse(a) for a in answers], f)
)", support::Value(answers));
  // A count mismatch stops the test before indexing past the Python results.
  ASSERT_EQ(expected.size(), answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    support::Value actual = support::Value::array();
    // Pairs are built in FileMap iteration order, so the order of files is compared too.
    for (const auto& [path, text] : parse_multi_file_full(answers[i])) actual.push_back({path, text});
    EXPECT_EQ(actual, expected[i]) << support::py_str_repr(answers[i]);
  }
}

TEST(ParseMultiFileFull, LongWhiteSpaceAfterAHeaderIsReadInOnePass) {
  // Thousands of blanks after "*** File: SKILL.md": on the header line before
  // a word (the word joins the path), or as blank lines up to the end (the
  // header runs to the end, so SKILL.md has no text). Either way SKILL.md
  // is missing, as the host's pattern reads it, and nothing is raised.
  const std::string spaces(4500, ' ');
  const struct {
    std::string answer;
    FileMap files;
  } cases[] = {
      {"*** File: SKILL.md" + spaces + "x\nbody\n", {{"SKILL.md" + spaces + "x", "body"}}},
      {"*** File: SKILL.md" + spaces + "\t" + spaces + "x", {{"SKILL.md" + spaces + "\t" + spaces + "x", ""}}},
      {"*** File: SKILL.md" + std::string(4500, '\n'), {{"SKILL.md", ""}}},
      {"*** File: SKILL.md\n" + spaces + "\n" + spaces, {{"SKILL.md", ""}}},
  };
  // In each case SKILL.md is missing: either its name gained the blanks and a word, or its text is
  // empty. So the full patch fails with the missing-file message. Only the answer's size is
  // printed, not the long answer itself.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_multi_file_full(c.answer), c.files) << c.answer.size();
    EXPECT_EQ(apply_skill_patch("old", c.answer), failed("Multi-file output missing SKILL.md")) << c.answer.size();
  }
}

// SKILL.md's text comes from the exact name if that entry has text. Otherwise it comes from the
// first name that equals SKILL.md under Unicode lower case. The count includes every file with
// text, and the other files stay as auxiliary files in answer order. A header without its colon is
// not a header, so no blocks are found.
TEST(ApplyMultiFileFull, TakesSkillFileAndKeepsTheOthers) {
  const std::string kelvin_skill = "S\u212AILL.md";  // KELVIN SIGN lower-cases to "k"
  const struct {
    const char* name;
    std::string answer;
    SkillPatchResult expected;
  } cases[] = {
      {"exact SKILL.md and two others in answer order",
       "*** Begin Files\n*** File: scripts/b.ts\nB\n*** File: SKILL.md\nMain\n*** File: a.py\nA\n",
       ok("Main", 3, {{"scripts/b.ts", "B"}, {"a.py", "A"}})},
      {"exact entry with text leaves case variants as auxiliary files",
       "*** File: SKILL.md\nMain\n*** File: skill.md\nlow\n", ok("Main", 2, {{"skill.md", "low"}})},
      {"empty exact entry is dropped, a later variant supplies the text",
       "*** File: SKILL.md\n*** File: x\nX\n*** File: skill.md\nlow\n", ok("low", 2, {{"x", "X"}})},
      {"first of two variants is taken, the second stays",
       "*** File: Skill.md\nfirst\n*** File: skill.MD\nsecond\n", ok("first", 2, {{"skill.MD", "second"}})},
      {"the Kelvin sign matches by Unicode lower case", "*** File: " + kelvin_skill + "\nK\n", ok("K", 1)},
      {"a folder in front never matches", "*** File: docs/SKILL.md\nX\n",
       failed("Multi-file output missing SKILL.md")},
      {"SKILL.md with nothing after it", "*** File: SKILL.md\n", failed("Multi-file output missing SKILL.md")},
      {"only the begin marker", "*** Begin Files\n", failed("No *** File: blocks found in multi-file output")},
      {"header without the colon", "*** File SKILL.md\nX", failed("No *** File: blocks found in multi-file output")},
  };
  for (const auto& c : cases) EXPECT_EQ(_apply_multi_file_full(c.answer), c.expected) << c.name;
}

// Trims Unicode white space such as U+3000 and U+00A0 at both ends only; inner indentation stays.
// Text that is empty after trimming fails.
TEST(ApplyFullContent, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(_apply_full_content("\n\n  # Title\n\n  body  \n\u3000\n"), ok("# Title\n\n  body", 1));
  EXPECT_EQ(_apply_full_content(""), failed("Empty FULL content"));
  EXPECT_EQ(_apply_full_content("\n\n \u00a0\n"), failed("Empty FULL content"));
}

TEST(ApplySkillPatch, DispatchesByTypeOrDetectedFormat) {
  const std::string diff = block("old", "new");
  // With no type given, the answer's SEARCH marker selects the diff applier.
  EXPECT_EQ(apply_skill_patch("x old y", diff), ok("x new y", 1));
  EXPECT_EQ(apply_skill_patch("x old y", diff, PatchType::DIFF), ok("x new y", 1));
  // The text "diff" acts like the member.
  EXPECT_EQ(apply_skill_patch("x old y", diff, "diff"), ok("x new y", 1));
  // FULL (by member, or by an unknown text) takes SEARCH/REPLACE blocks as whole text.
  EXPECT_EQ(apply_skill_patch("x old y", diff, PatchType::FULL), ok(support::py_strip(diff), 1));
  // "patch" names no type, so the answer is taken as full content.
  EXPECT_EQ(apply_skill_patch("x old y", diff, "patch"), ok(support::py_strip(diff), 1));
  EXPECT_EQ(apply_skill_patch("x", "*** File: SKILL.md\nM\n", "auto"), ok("M", 1));
  EXPECT_EQ(apply_skill_patch("x", "*** File: SKILL.md\nM\n", PatchType::MULTI_FILE_FULL), ok("M", 1));
  // A lower-case "file:" is no header, so detection gives FULL and the whole answer, stripped,
  // becomes the content.
  EXPECT_EQ(apply_skill_patch("x", "*** file: SKILL.md\nM"), ok("*** file: SKILL.md\nM", 1));
}

TEST(ApplySkillPatch, GuardTurnsMatcherErrorsIntoFailedResults) {
  const std::string two = block("a", "A") + block("b", "B");
  // Shared with the first matcher, so that its second call can be told apart.
  int calls = 0;
  {
    // The first block applies, the second raises: the count is still 0.
    ScopedFuzzyFinder fake([&](std::string_view text, std::string_view search) -> std::optional<utils::FuzzyMatch> {
      // The first block's call succeeds; the second throws.
      if (++calls == 2) throw std::runtime_error("matcher broke");
      return exact_only(text, search);
    });
    // An unexpected exception discards the applied block. The result has the count 0 and the
    // message prefixed with "Unexpected error: ".
    EXPECT_EQ(apply_skill_patch("a b", two), failed("Unexpected error: matcher broke"));
  }
  {
    ScopedFuzzyFinder fake([](std::string_view, std::string_view) -> std::optional<utils::FuzzyMatch> {
      throw PatchError("cannot patch this");
    });
    // A PatchError's own message is passed through unprefixed.
    EXPECT_EQ(apply_skill_patch("a b", two, PatchType::DIFF), failed("cannot patch this"));
  }
}

// Blocks are applied in order, each to the text left by the ones before it. The count is the
// number of blocks applied.
TEST(ApplySearchReplace, AppliesBlocksToTheRunningText) {
  ScopedFuzzyFinder fake(exact_only);
  // The applier accepts markers without the space, indented separators, and dropped trailing white
  // space, including CR. A blank SEARCH trims the text's trailing line feeds, then appends "\n",
  // the REPLACE text and "\n"; for example "one\n\n" gives "one\nR\n". Other trailing white space
  // stays. If the closing line directly follows the separator, the REPLACE text runs on to the
  // next block's closing line, so only one block is applied.
  const struct {
    const char* name;
    std::string original;
    std::string answer;
    SkillPatchResult expected;
  } cases[] = {
      {"one block", "a\nb\n", block("a", "x"), ok("x\nb\n", 1)},
      {"eight equals signs", "a\nb\n", "<<<<<<< SEARCH\na\n========\nx\n>>>>>>> REPLACE",
       failed("No SEARCH/REPLACE blocks found in LLM output")},
      {"lower-case markers", "a\nb\n", "<<<<<<< search\na\n=======\nx\n>>>>>>> replace",
       failed("No SEARCH/REPLACE blocks found in LLM output")},
      {"text after SEARCH", "a\nb\n", "<<<<<<< SEARCH here\na\n=======\nx\n>>>>>>> REPLACE",
       failed("No SEARCH/REPLACE blocks found in LLM output")},
      {"markers without space, indented separators", "a\nb\n",
       "<<<<<<<SEARCH\na\n  =======  \nx\n   >>>>>>>REPLACE", ok("x\nb\n", 1)},
      {"empty lines around the texts go, indentation stays", "  a\nb\n",
       "<<<<<<< SEARCH\n\n  a\n\n=======\n\nx\n\n>>>>>>> REPLACE", ok("x\nb\n", 1)},
      {"an empty REPLACE is one empty line", "a\nb\n", "<<<<<<< SEARCH\na\n=======\n\n>>>>>>> REPLACE",
       ok("\nb\n", 1)},
      {"closing line right after the separator swallows the next block", "a\nb\n",
       "<<<<<<< SEARCH\na\n=======\n>>>>>>> REPLACE\n" + block("b", "y"),
       ok(">>>>>>> REPLACE\n<<<<<<< SEARCH\nb\n=======\ny\nb\n", 1)},
      {"blank SEARCH appends after trailing line feeds", "one\n\n", block(" ", "R"), ok("one\nR\n", 1)},
      {"blank SEARCH on empty text", "", block("", "R"), ok("\nR\n", 1)},
      {"blank SEARCH with empty REPLACE", "one", "<<<<<<< SEARCH\n\n=======\n\n>>>>>>> REPLACE", ok("one\n\n", 1)},
      {"blank SEARCH keeps other trailing white space", "one \n", block("", "R"), ok("one \nR\n", 1)},
      {"second block sees the first one's edit", "a\nb\n", block("a", "c") + block("c\nb", "d"), ok("d\n", 2)},
      {"first occurrence of a repeated stretch", "é x\ndup\ndup\n", block("dup", "D"), ok("é x\nD\ndup\n", 1)},
      {"CRLF answer, trailing white space dropped", "a\r\nb\r\n",
       "<<<<<<< SEARCH\r\na  \r\n=======\r\nx \r\ny\t\r\n>>>>>>> REPLACE\r\n", ok("x\ny\r\nb\r\n", 1)},
  };
  // Only the exact matcher runs here, so each expected result shows the applier's own handling.
  for (const auto& c : cases) EXPECT_EQ(_apply_search_replace(c.original, c.answer), c.expected) << c.name;
}

TEST(ApplySearchReplace, NotFoundGivesDiagnosticForTheModel) {
  ScopedFuzzyFinder fake(exact_only);
  const std::string original = "import os\n\ndef parse(data):\n    return parse_raw(data)\n";
  // Block 1 applies and block 3 is never tried, so the failure reports block 2/3 with a count of
  // 1.
  const std::string answer = block("import os", "import sys") + block("return parse(data)", "x") + block("q", "z");
  EXPECT_EQ(_apply_search_replace(original, answer),
            failed("SEARCH text not found in block 2/3\n"
                   "\n"
                   "Looking for: 'return parse(data)'\n"
                   "\n"
                   "Similar lines found:\n"
                   "  Line 3: def parse(data):\n"
                   "  Line 4: return parse_raw(data)\n"
                   "\n"
                   "Fuzzy match failed at all 7 levels.\n"
                   "Ensure SEARCH block closely matches file content.",
                   1));
}

// The quoted text is the first line of SEARCH, stripped, in Python repr. Double quotes are used
// when it holds a single quote and no double quote. If no line scores, the similar-lines section
// is left out.
TEST(ApplySearchReplace, DiagnosticQuotesFirstLineAndShowsAtMostThreeLines) {
  ScopedFuzzyFinder fake(exact_only);
  const std::string tail = "\n\nFuzzy match failed at all 7 levels.\nEnsure SEARCH block closely matches file content.";
  const struct {
    const char* name;
    std::string original;
    std::string search;
    std::string expected;
  } cases[] = {
      {"single quote and tab", "x\n", "  it's\there  \nmore", "Looking for: \"it's\\there\"" + tail},
      {"both quotes", "x\n", "say \"it's\"", "Looking for: 'say \"it\\'s\"'" + tail},
      {"non-printable escaped, printable non-ASCII raw", "x\n", "a\u200b\u00e9\u4e2d\\",
       "Looking for: 'a\\u200b\u00e9\u4e2d\\\\'" + tail},
      {"ties in line order, three shown, numbers across a form feed", "KEEP\ffoo 1\nfoo 2\n\nfoo 3\nfoo 4\n",
       "foo zzz",
       "Looking for: 'foo zzz'\n\nSimilar lines found:\n  Line 2: foo 1\n  Line 3: foo 2\n  Line 5: foo 3" + tail},
  };
  for (const auto& c : cases) {
    const SkillPatchResult r = _apply_search_replace(c.original, block(c.search, "r"));
    // Only the message is compared; "1/1" is the block number over the block count.
    EXPECT_EQ(r.error_message, "SEARCH text not found in block 1/1\n\n" + c.expected) << c.name;
  }
}

TEST(ApplySearchReplace, UnusableMatchedTextIsNotFound) {
  const std::string expected =
      "SEARCH text not found in block 2/2\n\nLooking for: 'b'\n\nSimilar lines found:\n  Line 2: b\n\n"
      "Fuzzy match failed at all 7 levels.\nEnsure SEARCH block closely matches file content.";
  // Not in the text, empty, in the text but not at the matched position, or
  // a position past the end.
  const std::pair<std::string, std::size_t> matches[] = {{"zzz", 0}, {"", 0}, {"b", 0}, {"b", 99}};
  // Each of these matches for "b" is rejected, so block 2 is reported as not found after block 1
  // applied.
  for (const auto& [matched, start] : matches) {
    ScopedFuzzyFinder fake([&](std::string_view text, std::string_view search) -> std::optional<utils::FuzzyMatch> {
      if (search == "b") return utils::FuzzyMatch{matched, start, 7, 0.9};
      return exact_only(text, search);
    });
    EXPECT_EQ(_apply_search_replace("a\nb\n", block("a", "A") + block("b", "B")), failed(expected, 1))
        << support::py_str_repr(matched) << " at " << start;
  }
}

// The stretch the matcher matched is replaced, not an earlier occurrence of
// the same text.
TEST(ApplySearchReplace, SplicesAtTheMatchedPosition) {
  // "foo \nbar" first stands inside line 1 and 2; the whole lines 4 and 5
  // are what the matcher matches (trailing white space ignored).
  const std::string original = "x foo \nbar\nmid\nfoo \nbar\n";
  // No fake matcher is installed here, so the host matcher decides.
  support::LogCapture capture;
  EXPECT_EQ(apply_skill_patch(original, block("foo\nbar", "FOO\nBAR"), PatchType::DIFF),
            ok("x foo \nbar\nmid\nFOO\nBAR\n", 1));
  EXPECT_EQ(capture.messages(LOGGER), (std::vector<std::string>{"Block 1: Applied via fuzzy match at position 15"}));
}

TEST(ApplySearchReplace, LogsEachBlockWithCodePointOffset) {
  support::LogCapture capture;
  // The second block has an empty SEARCH, so it appends.
  const SkillPatchResult r =
      apply_skill_patch("\u00e9\u00e9 K\ndup\ndup\n", block("dup", "D") + block("", "end"), PatchType::DIFF);
  EXPECT_EQ(r, ok("\u00e9\u00e9 K\nD\ndup\nend\n", 2));
  // "dup" starts after 5 code points ("éé K\n") but after 7 bytes. The log shows 5.
  EXPECT_EQ(capture.messages(LOGGER), (std::vector<std::string>{"Block 1: Applied via fuzzy match at position 5",
                                                                  "Block 2: Appended to end (empty SEARCH)"}));
  for (const auto& record : capture.records()) {
    if (record.logger == LOGGER) {
      // Every record from the patch logger is at debug level.
      EXPECT_EQ(record.level, support::Level::debug);
    }
  }
}

TEST(ApplySearchReplace, HostMatcherToleratesWhiteSpaceAndLineEnds) {
  // The original uses CRLF and has trailing spaces, while the SEARCH text uses LF and lacks the
  // first line's indentation.
  const std::string original = "# Skill\r\n  step one   \r\n  step two\r\n";
  // The replacement is inserted with its own LF breaks, and the final CRLF after the matched
  // stretch stays.
  EXPECT_EQ(apply_skill_patch(original, block("step one\n  step two", "  step 1\n  step 2")),
            ok("# Skill\r\n  step 1\n  step 2\r\n", 1));
}

// Splits at every splitlines break, strips trailing white space from each line, and rejoins with
// "\n". So "a  \r\n\tb\t\n\n" becomes the lines "a", "\tb" and "" and gives "a\n\tb\n". A single
// final break leaves no empty last line.
TEST(StripTrailingWhitespace, NormalisesLineEndsAndDropsOneFinalBreak) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a  \r\n\tb\t\n\n", "a\n\tb\n"}, {"a\rb\u2028c", "a\nb\nc"}, {"a\n\n\nb", "a\n\n\nb"}, {" \n \n", "\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_strip_trailing_whitespace(c.in), c.out) << support::py_str_repr(c.in);
}

TEST(FindSimilarLines, ScoresWordsAsSubstringsBestFirst) {
  using Lines = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(_find_similar_lines("Foo BAR", "foo\nbar\n  foo bar  \nbaz\nfoo\nxfoo\n"),
            (Lines{{"  foo bar  ", 3}, {"foo", 1}, {"bar", 2}, {"foo", 5}, {"xfoo", 6}}));
  // The third argument caps the number of lines returned.
  EXPECT_EQ(_find_similar_lines("a a", "b\nxa\n", 1), (Lines{{"xa", 2}}));  // a repeated word counts twice
  // A blank search has no words and yields no lines; neither does a search whose words occur
  // nowhere.
  EXPECT_EQ(_find_similar_lines("  ", "a\n"), Lines{});
  EXPECT_EQ(_find_similar_lines("q", "a\n"), Lines{});
}

}  // namespace
}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
