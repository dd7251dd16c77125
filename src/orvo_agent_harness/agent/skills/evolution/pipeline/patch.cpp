// Skill edit application: format detection, the whole-text, multi-file and
// SEARCH/REPLACE appliers, and the unified diff of two texts.
#include "orvo_agent_harness/agent/skills/evolution/pipeline/patch.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string>

#include "support/logging.hpp"
#include "support/regex.hpp"
#include "support/text.hpp"
#include "support/value.hpp"

namespace orvo_agent_harness::agent::skills::evolution::pipeline {
namespace {

// Tells a multi-file answer: a line that starts with "***", then "File" or
// "Begin Files".
const support::Regex MULTI_FILE_MARKER_RE(R"(^\*{3}\s*(?:File|Begin Files)\s*)", support::Regex::MULTILINE);

constexpr std::string_view DIFF_MARKER = "<<<<<<< SEARCH";

// One file header: the stretch of the answer it spans and its path as
// written (group 1 of the header pattern below).
struct FileHeader {
  std::size_t start;
  std::size_t end;
  std::string_view path;
};

// The byte length of the code point at text[i] of well-formed UTF-8.
std::size_t code_point_size(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// The byte length of the white-space code point at text[i] of well-formed
// UTF-8, or 0 when text[i] starts another character.
std::size_t space_size(std::string_view text, std::size_t i) {
  const std::size_t size = code_point_size(text, i);
  auto cp = static_cast<char32_t>(static_cast<unsigned char>(text[i]) & (size == 1 ? 0x7F : 0x3F >> (size - 1)));
  for (std::size_t k = 1; k < size; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return support::is_py_space(cp) ? size : 0;
}

// The end of the run of white space that starts at text[i].
std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const std::size_t size = space_size(text, i);
    if (size == 0) break;
    i += size;
  }
  return i;
}

// The header at `start` (a line start), read as the host's pattern
// "^\*{3}\s*File:\s*(.+?)\s*$" in multi-line mode reads it (white space
// being the host's set), but in one pass, without backtracking:
// - "***", white space (across lines too), "File:", white space;
// - the path starts at the first other character and runs, within its line,
//   to the end of the line's last character that is not white space;
// - the header runs on over the white space after it, up to the last line
//   feed before the next other character, or to the end of the answer.
// When only white space follows "File:", the path is its last character that
// is not a line feed (none: no header), and the header runs to the end.
std::optional<FileHeader> header_at(std::string_view text, std::size_t start) {
  const std::size_t word = skip_space(text, start + 3);
  if (text.substr(word, 5) != "File:") return std::nullopt;
  const std::size_t after_word = word + 5;
  const std::size_t path = skip_space(text, after_word);
  if (path == text.size()) {
    std::size_t last = text.size();
    for (std::size_t i = after_word; i < text.size(); i += code_point_size(text, i)) {
      if (text[i] != '\n') last = i;
    }
    if (last == text.size()) return std::nullopt;
    return FileHeader{start, text.size(), text.substr(last, code_point_size(text, last))};
  }
  const std::size_t line_end = std::min(text.find('\n', path), text.size());
  std::size_t path_end = path;
  for (std::size_t i = path; i < line_end;) {
    const std::size_t space = space_size(text, i);
    i += space ? space : code_point_size(text, i);
    if (space == 0) path_end = i;
  }
  const std::size_t next_text = skip_space(text, path_end);
  const std::size_t end = next_text == text.size() ? next_text : text.rfind('\n', next_text - 1);
  return FileHeader{start, end, text.substr(path, path_end - path)};
}

// Every file header of `text` (well-formed UTF-8), left to right; the search
// for the next one resumes where the previous one ends.
std::vector<FileHeader> file_headers(std::string_view text) {
  std::vector<FileHeader> headers;
  for (std::size_t at = 0; at < text.size();) {
    // `at` is 0, just after a line feed, or the end of a header (a line feed).
    if (text.substr(at, 3) == "***") {
      if (const std::optional<FileHeader> header = header_at(text, at)) {
        headers.push_back(*header);
        at = header->end;
        continue;
      }
    }
    const std::size_t line_feed = text.find('\n', at);
    if (line_feed == std::string_view::npos) break;
    at = line_feed + 1;
  }
  return headers;
}

constexpr std::array<std::string_view, 4> PATCH_TYPE_TEXTS = {"auto", "full", "diff", "multi_file_full"};

std::optional<PatchType> patch_type_from_text(std::string_view text) {
  for (std::size_t i = 0; i < PATCH_TYPE_TEXTS.size(); ++i) {
    if (PATCH_TYPE_TEXTS[i] == text) return static_cast<PatchType>(i);
  }
  return std::nullopt;
}

SkillPatchResult failure(std::string message, int applied = 0) {
  SkillPatchResult result;
  result.success = false;
  result.error_message = std::move(message);
  result.num_changes_applied = applied;
  return result;
}

// The innermost test override of the matcher, or null.
const FuzzyFinder* fuzzy_override = nullptr;

std::optional<utils::FuzzyMatch> find_fuzzy(std::string_view text, std::string_view search) {
  if (fuzzy_override != nullptr) return (*fuzzy_override)(text, search);
  return utils::fuzzy_find(text, search);
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

std::string diagnostic_message(std::size_t block, std::size_t blocks, std::string_view search,
                               std::string_view running) {
  const std::vector<std::string> search_lines = support::splitlines(search);
  const std::string first_line = search_lines.empty() ? std::string() : support::py_strip(search_lines.front());
  std::vector<std::string> lines = {
      "SEARCH text not found in block " + std::to_string(block) + "/" + std::to_string(blocks), "",
      "Looking for: " + support::py_str_repr(first_line)};
  const auto similar = _find_similar_lines(first_line, running);
  if (!similar.empty()) {
    lines.emplace_back("");
    lines.emplace_back("Similar lines found:");
    for (std::size_t i = 0; i < similar.size() && i < 3; ++i) {
      lines.push_back("  Line " + std::to_string(similar[i].second) + ": " + support::py_strip(similar[i].first));
    }
  }
  lines.emplace_back("");
  lines.emplace_back("Fuzzy match failed at all 7 levels.");
  lines.emplace_back("Ensure SEARCH block closely matches file content.");
  return join(lines, "\n");
}

}  // namespace

const support::Regex SEARCH_REPLACE_PATTERN(
    R"(<{7}\s*SEARCH\s*\n(.*?)\n\s*={7}\s*\n(.*?)\n\s*>{7}\s*REPLACE\s*)", support::Regex::DOTALL);

support::Logger& logger() {
  static support::Logger& log = support::get_logger("orvo_agent_harness.agent.skills.evolution.pipeline.patch");
  return log;
}

std::string_view to_string(PatchType type) { return PATCH_TYPE_TEXTS.at(static_cast<std::size_t>(type)); }

bool operator==(PatchType type, std::string_view text) { return to_string(type) == text; }

PatchType detect_patch_type(std::string_view content) {
  if (MULTI_FILE_MARKER_RE.search(content)) return PatchType::MULTI_FILE_FULL;
  if (content.find(DIFF_MARKER) != std::string_view::npos) return PatchType::DIFF;
  return PatchType::FULL;
}

SkillPatchResult apply_skill_patch(std::string_view original_content, std::string_view llm_output,
                                   PatchType patch_type) {
  if (patch_type == PatchType::AUTO) patch_type = detect_patch_type(llm_output);
  try {
    switch (patch_type) {
      case PatchType::MULTI_FILE_FULL:
        return _apply_multi_file_full(llm_output);
      case PatchType::DIFF:
        return _apply_search_replace(original_content, llm_output);
      default:
        return _apply_full_content(llm_output);
    }
  } catch (const PatchError& e) {
    return failure(e.what());
  } catch (const std::exception& e) {
    return failure(std::string("Unexpected error: ") + e.what());
  }
}

SkillPatchResult apply_skill_patch(std::string_view original_content, std::string_view llm_output,
                                   std::string_view patch_type) {
  // An unknown text falls through to the whole-text applier.
  return apply_skill_patch(original_content, llm_output, patch_type_from_text(patch_type).value_or(PatchType::FULL));
}

FileMap parse_multi_file_full(std::string_view answer) {
  // Invalid UTF-8 reads as U+FFFD: scan and slice the repaired text.
  const support::ValidUtf8 valid(answer);
  const std::string_view llm_output = valid.view();
  const std::vector<FileHeader> headers = file_headers(llm_output);
  FileMap files;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    std::string path = support::py_strip(headers[i].path);
    const std::size_t begin = headers[i].end;
    const std::size_t end = i + 1 < headers.size() ? headers[i + 1].start : llm_output.size();
    std::string text = support::py_strip_chars(llm_output.substr(begin, end - begin), "\n");
    if (path.empty()) continue;
    auto it = std::find_if(files.begin(), files.end(), [&](const auto& entry) { return entry.first == path; });
    if (it != files.end()) {
      it->second = std::move(text);
    } else {
      files.emplace_back(std::move(path), std::move(text));
    }
  }
  return files;
}

SkillPatchResult _apply_full_content(std::string_view llm_output) {
  std::string content = support::py_strip(llm_output);
  if (content.empty()) return failure("Empty FULL content");
  SkillPatchResult result;
  result.success = true;
  result.content = std::move(content);
  result.num_changes_applied = 1;
  return result;
}

SkillPatchResult _apply_multi_file_full(std::string_view llm_output) {
  FileMap files = parse_multi_file_full(llm_output);
  if (files.empty()) return failure("No *** File: blocks found in multi-file output");

  std::string content;
  auto exact = std::find_if(files.begin(), files.end(), [](const auto& e) { return e.first == SKILL_FILENAME; });
  if (exact != files.end()) {
    content = std::move(exact->second);
    files.erase(exact);
  }
  if (content.empty()) {
    const std::string wanted = support::py_lower(SKILL_FILENAME);
    auto variant =
        std::find_if(files.begin(), files.end(), [&](const auto& e) { return support::py_lower(e.first) == wanted; });
    if (variant != files.end()) {
      content = std::move(variant->second);
      files.erase(variant);
    }
  }
  if (content.empty()) return failure("Multi-file output missing " + std::string(SKILL_FILENAME));

  SkillPatchResult result;
  result.success = true;
  result.content = std::move(content);
  result.num_changes_applied = static_cast<int>(files.size()) + 1;
  result.auxiliary_files = std::move(files);
  return result;
}

SkillPatchResult _apply_search_replace(std::string_view original, std::string_view llm_output) {
  const std::vector<support::Match> blocks = SEARCH_REPLACE_PATTERN.finditer(llm_output);
  if (blocks.empty()) return failure("No SEARCH/REPLACE blocks found in LLM output");

  std::string running(original);
  int applied = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    const std::string search = _strip_trailing_whitespace(blocks[i].group(1));
    const std::string replace = _strip_trailing_whitespace(blocks[i].group(2));

    if (support::py_strip(search).empty()) {
      running = support::py_rstrip_chars(running, "\n") + "\n" + replace + "\n";
      ++applied;
      logger().debug("Block %d: Appended to end (empty SEARCH)", number);
      continue;
    }

    const std::optional<utils::FuzzyMatch> match = find_fuzzy(running, search);
    // The splice replaces the stretch the matcher matched, at its position:
    // an earlier literal occurrence of the same text may be another part of
    // the skill. A matched text that is empty or not at that position cannot
    // be spliced: the block counts as not found.
    const bool usable = match && !match->matched_text.empty() && match->start <= running.size() &&
                        std::string_view(running).substr(match->start).starts_with(match->matched_text);
    const std::size_t pos = usable ? match->start : std::string::npos;
    if (pos == std::string::npos) {
      return failure(diagnostic_message(i + 1, blocks.size(), search, running), applied);
    }
    const std::size_t cp_pos = support::cp_len(std::string_view(running).substr(0, pos));
    running = running.substr(0, pos) + replace + running.substr(pos + match->matched_text.size());
    ++applied;
    logger().debug("Block %d: Applied via fuzzy match at position %d", number, cp_pos);
  }

  SkillPatchResult result;
  result.success = true;
  result.content = std::move(running);
  result.num_changes_applied = applied;
  return result;
}

std::string _strip_trailing_whitespace(std::string_view text) {
  std::vector<std::string> lines = support::splitlines(text);
  for (std::string& line : lines) line = support::py_rstrip(line);
  return join(lines, "\n");
}

std::vector<std::pair<std::string, int>> _find_similar_lines(std::string_view target, std::string_view content,
                                                             std::size_t max_results) {
  const std::vector<std::string> words = support::py_split(support::py_lower(target));
  struct Scored {
    std::size_t score;
    std::string line;
    int number;
  };
  std::vector<Scored> kept;
  if (!words.empty()) {
    const std::vector<std::string> lines = support::splitlines(content);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string stripped = support::py_strip(lines[i]);
      if (stripped.empty()) continue;
      const std::string lowered = support::py_lower(stripped);
      std::size_t score = 0;
      for (const std::string& word : words) {
        if (lowered.find(word) != std::string::npos) ++score;
      }
      if (score > 0) kept.push_back({score, lines[i], static_cast<int>(i) + 1});
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  std::vector<std::pair<std::string, int>> result;
  for (std::size_t i = 0; i < kept.size() && i < max_results; ++i) result.emplace_back(kept[i].line, kept[i].number);
  return result;
}

ScopedFuzzyFinder::ScopedFuzzyFinder(FuzzyFinder finder) : finder_(std::move(finder)), previous_(fuzzy_override) {
  fuzzy_override = &finder_;
}

ScopedFuzzyFinder::~ScopedFuzzyFinder() { fuzzy_override = previous_; }

}  // namespace orvo_agent_harness::agent::skills::evolution::pipeline
