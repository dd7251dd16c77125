// Stand-in for the host's progressive fuzzy matcher: exact text first, then
// windows of whole lines under ever looser normalisations, then the most
// similar window.
#include "orvo_agent_harness/utils/fuzzy_match.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_map>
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

// Up to this many characters of a SEARCH text, the last level bounds windows
// by their longest common subsequence with it.
constexpr std::size_t COMMON_SUBSEQUENCE_MAX_CHARS = 1 << 14;

// A window of content lines and its similarity ratio.
struct WindowScore {
  std::size_t first;
  double ratio;
};

// `lines` joined with "\n".
std::u32string joined(const std::vector<std::u32string>& lines, std::size_t first, std::size_t count) {
  std::u32string out;
  for (std::size_t j = 0; j < count; ++j) {
    if (j) out += U'\n';
    out += lines[first + j];
  }
  return out;
}

// The length of the longest common subsequence of `want` and a text, both
// as character ids, 64 positions of `want` at a time (Hyyrö's bit-vector
// method). The matching blocks of the ratio form a common subsequence, so
// this bounds their total; and adding k characters to a text raises it by k
// at most, while removing characters never raises it.
class CommonSubsequence {
 public:
  CommonSubsequence(const std::vector<int>& want, std::size_t distinct)
      : words_((want.size() + 63) / 64), masks_(distinct * words_, 0), row_(words_) {
    for (std::size_t j = 0; j < want.size(); ++j) {
      masks_[static_cast<std::size_t>(want[j]) * words_ + j / 64] |= std::uint64_t{1} << (j % 64);
    }
  }

  // Starts a new text.
  void reset() { std::fill(row_.begin(), row_.end(), ~std::uint64_t{0}); }

  // Appends one character of the text; -1 stands for one that `want` lacks.
  void push(int id) {
    if (id < 0) return;
    const std::uint64_t* mask = &masks_[static_cast<std::size_t>(id) * words_];
    std::uint64_t carry = 0;
    for (std::size_t k = 0; k < words_; ++k) {
      const std::uint64_t v = row_[k];
      const std::uint64_t u = v & mask[k];
      const std::uint64_t partial = v + u;
      const std::uint64_t sum = partial + carry;
      carry = (partial < v) | (sum < partial);
      row_[k] = sum | (v - u);
    }
  }

  // The length for the text so far.
  std::size_t length() const {
    std::size_t zeros = 0;
    for (const std::uint64_t v : row_) zeros += static_cast<std::size_t>(__builtin_popcountll(~v));
    return zeros;
  }

 private:
  std::size_t words_;
  std::vector<std::uint64_t> masks_;  // per id, the positions of `want` that hold it
  std::vector<std::uint64_t> row_;
};

// The leftmost window of `want.size()` lines of `have` whose text (the lines
// joined with "\n") has the highest similarity ratio with that of `want`,
// if that ratio is at least FUZZY_SIMILARITY_THRESHOLD; the window's text is
// the ratio's first sequence. The ratio is only computed, and stopped early,
// where upper bounds leave it a chance to reach the threshold and beat the
// best window so far: the window's length, the characters it shares with
// `want` (kept up to date as the window slides), and the longest common
// subsequence (computed for some windows and carried to the next ones, plus
// the characters that came in since).
std::optional<WindowScore> most_similar_window(const std::vector<std::u32string>& have,
                                               const std::vector<std::u32string>& want) {
  const std::size_t n = want.size();
  const std::u32string want_text = joined(want, 0, n);
  // Characters of `want` by dense id, with their counts; -1 for others.
  std::unordered_map<char32_t, int> ids;
  std::vector<std::size_t> want_count;
  std::vector<int> want_ids;
  for (const char32_t c : want_text) {
    const auto [it, added] = ids.emplace(c, static_cast<int>(ids.size()));
    if (added) want_count.push_back(0);
    ++want_count[static_cast<std::size_t>(it->second)];
    want_ids.push_back(it->second);
  }
  auto id_of = [&](char32_t c) {
    const auto it = ids.find(c);
    return it == ids.end() ? -1 : it->second;
  };
  std::vector<std::vector<int>> line_ids(have.size());
  for (std::size_t i = 0; i < have.size(); ++i) {
    for (const char32_t c : have[i]) line_ids[i].push_back(id_of(c));
  }

  // The window's characters counted by id, how many of them find an equal
  // character of `want` (the multiset bound), and its length.
  std::vector<std::size_t> window_count(want_count.size(), 0);
  std::size_t shared = 0;
  std::size_t length = n - 1;
  auto add = [&](int id) {
    if (id < 0) return;
    if (window_count[static_cast<std::size_t>(id)]++ < want_count[static_cast<std::size_t>(id)]) ++shared;
  };
  auto remove = [&](int id) {
    if (id < 0) return;
    if (--window_count[static_cast<std::size_t>(id)] < want_count[static_cast<std::size_t>(id)]) --shared;
  };
  const int newline = id_of(U'\n');
  for (std::size_t j = 0; j + 1 < n; ++j) add(newline);
  auto slide_in = [&](std::size_t i, bool in) {
    for (const int id : line_ids[i]) in ? add(id) : remove(id);
    length = in ? length + have[i].size() : length - have[i].size();
  };
  for (std::size_t j = 0; j < n; ++j) slide_in(j, true);

  // The subsequence bound costs a pass over the window per 64 characters of
  // `want`: worth it for SEARCH texts of ordinary size only.
  const bool use_common = want_text.size() <= COMMON_SUBSEQUENCE_MAX_CHARS;
  CommonSubsequence common(use_common ? want_ids : std::vector<int>(), want_count.size());
  std::optional<std::size_t> common_known;  // for the last window it was computed for
  std::size_t added_since = 0;              // characters the windows took in since then
  // One matcher for all windows: what it prepares for `want` is kept.
  support::SequenceMatcher<std::u32string_view> matcher(std::u32string_view(), want_text);
  std::optional<WindowScore> best;
  for (std::size_t first = 0; first + n <= have.size(); ++first) {
    if (first > 0) {
      slide_in(first - 1, false);
      slide_in(first + n - 1, true);
      added_since += have[first + n - 1].size() + 1;
    }
    // A window must reach the threshold and beat the best so far (the
    // leftmost wins ties). Each bound is computed as the ratio is.
    const double total = static_cast<double>(length + want_text.size());
    const double floor = best ? std::nextafter(best->ratio, 2.0) : FUZZY_SIMILARITY_THRESHOLD;
    std::size_t reach = std::min({length, want_text.size(), shared});
    if (common_known) reach = std::min(reach, *common_known + added_since);
    if (2.0 * static_cast<double>(reach) / total < floor) continue;
    if (use_common) {
      common.reset();
      for (std::size_t j = 0; j < n; ++j) {
        if (j) common.push(newline);
        for (const int id : line_ids[first + j]) common.push(id);
      }
      common_known = common.length();
      added_since = 0;
      if (2.0 * static_cast<double>(std::min(reach, *common_known)) / total < floor) continue;
    }
    const std::u32string window = joined(have, first, n);
    matcher.set_seq1(window);
    const double ratio = matcher.bounded_ratio(floor);
    if (ratio >= floor) best = WindowScore{first, ratio};
  }
  return best;
}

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
  std::vector<std::u32string> want_lines;
  for (std::string_view w : wanted) want_lines.push_back(support::to_u32(last(w)));
  std::vector<std::u32string> have;
  for (std::size_t i = 0; i < lines.size(); ++i) have.push_back(support::to_u32(last(line_at(i))));
  const std::optional<WindowScore> best = most_similar_window(have, want_lines);
  if (!best) return std::nullopt;
  FuzzyMatch match = window_match(best->first, FUZZY_LEVELS, best->ratio);
  if (match.matched_text.empty()) return std::nullopt;
  return match;
}

}  // namespace orvo_agent_harness::utils
