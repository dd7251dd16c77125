// Stand-in for the host's progressive fuzzy matcher: exact text first, then
// windows of whole lines under ever looser normalisations, then the most
// similar window.
#include "orvo_agent_harness/utils/fuzzy_match.hpp"

#include <functional>
#include <vector>

#include "support/difflib.hpp"
#include "support/text.hpp"

namespace orvo_agent_harness::utils {
namespace {

// A line of the content: byte range [begin, end), without its "\n".
struct LineSpan {
  std::size_t begin;
  std::size_t end;
};

std::vector<LineSpan> split_spans(std::string_view text) {
  std::vector<LineSpan> spans;
  std::size_t begin = 0;
  while (true) {
    const std::size_t nl = text.find('\n', begin);
    if (nl == std::string_view::npos) {
      spans.push_back({begin, text.size()});
      return spans;
    }
    spans.push_back({begin, nl});
    begin = nl + 1;
  }
}

std::string without_cr(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c != '\r') out.push_back(c);
  }
  return out;
}

std::string collapse_space(std::string_view line) {
  std::string out;
  for (const std::string& word : support::py_split(line)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

char32_t fold_typography(char32_t c) {
  switch (c) {
    case U'\u2018': case U'\u2019': case U'\u201A': case U'\u201B': case U'\u2032':
      return U'\'';
    case U'\u201C': case U'\u201D': case U'\u201E': case U'\u201F': case U'\u2033':
      return U'"';
    case U'\u2010': case U'\u2011': case U'\u2012': case U'\u2013': case U'\u2014':
    case U'\u2015': case U'\u2212':
      return U'-';
    default:
      return c;
  }
}

using Normaliser = std::function<std::string(std::string_view)>;

// The line normalisations of levels 2 to 6, each including the ones before.
const std::vector<Normaliser>& line_normalisers() {
  static const std::vector<Normaliser> normalisers = {
      [](std::string_view l) { return support::py_rstrip(l); },
      [](std::string_view l) { return support::py_rstrip(without_cr(l)); },
      [](std::string_view l) { return support::py_strip(without_cr(l)); },
      [](std::string_view l) { return collapse_space(without_cr(l)); },
      [](std::string_view l) {
        std::u32string cps = support::to_u32(collapse_space(without_cr(l)));
        for (char32_t& c : cps) c = fold_typography(c);
        return support::to_utf8(cps);
      },
  };
  return normalisers;
}

bool is_blank(std::string_view line) { return support::py_strip(line).empty(); }

}  // namespace

std::optional<FuzzyMatch> fuzzy_find(std::string_view content, std::string_view search) {
  if (is_blank(search)) return std::nullopt;

  // Level 1: the exact text.
  if (const std::size_t pos = content.find(search); pos != std::string_view::npos) {
    return FuzzyMatch{std::string(search), pos, 1, 1.0};
  }

  std::vector<std::string_view> wanted;
  for (const LineSpan& s : split_spans(search)) wanted.push_back(search.substr(s.begin, s.end - s.begin));
  while (!wanted.empty() && is_blank(wanted.front())) wanted.erase(wanted.begin());
  while (!wanted.empty() && is_blank(wanted.back())) wanted.pop_back();

  const std::vector<LineSpan> lines = split_spans(content);
  const std::size_t n = wanted.size();
  if (n == 0 || n > lines.size()) return std::nullopt;

  auto line_at = [&](std::size_t i) {
    return content.substr(lines[i].begin, lines[i].end - lines[i].begin);
  };
  auto window_match = [&](std::size_t first, int level, double similarity) {
    const std::size_t begin = lines[first].begin;
    std::size_t end = lines[first + n - 1].end;
    if (end > lines[first + n - 1].begin && content[end - 1] == '\r') --end;
    return FuzzyMatch{std::string(content.substr(begin, end - begin)), begin, level, similarity};
  };

  const auto& normalisers = line_normalisers();
  for (std::size_t k = 0; k < normalisers.size(); ++k) {
    const Normaliser& norm = normalisers[k];
    std::vector<std::string> want;
    for (std::string_view w : wanted) want.push_back(norm(w));
    std::vector<std::string> have;
    for (std::size_t i = 0; i < lines.size(); ++i) have.push_back(norm(line_at(i)));
    for (std::size_t first = 0; first + n <= lines.size(); ++first) {
      bool equal = true;
      for (std::size_t j = 0; j < n && equal; ++j) equal = have[first + j] == want[j];
      if (equal) return window_match(first, static_cast<int>(k) + 2, 1.0);
    }
  }

  // Level 7: the most similar window of the same number of lines.
  const Normaliser& last = normalisers.back();
  std::string want_text;
  for (std::size_t j = 0; j < n; ++j) want_text += (j ? "\n" : "") + last(wanted[j]);
  std::vector<std::string> have;
  for (std::size_t i = 0; i < lines.size(); ++i) have.push_back(last(line_at(i)));
  double best = -1.0;
  std::size_t best_first = 0;
  for (std::size_t first = 0; first + n <= lines.size(); ++first) {
    std::string window;
    for (std::size_t j = 0; j < n; ++j) window += (j ? "\n" : "") + have[first + j];
    const double ratio = support::text_ratio(window, want_text);
    if (ratio > best) {
      best = ratio;
      best_first = first;
    }
  }
  if (best < FUZZY_SIMILARITY_THRESHOLD) return std::nullopt;
  FuzzyMatch match = window_match(best_first, FUZZY_LEVELS, best);
  if (match.matched_text.empty()) return std::nullopt;
  return match;
}

}  // namespace orvo_agent_harness::utils
