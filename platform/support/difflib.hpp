// Sequence matching and unified diffs, with the host's diff library's exact
// results: the same matching blocks, the same similarity ratio and the same
// unified-diff text, byte for byte.
//
// The matcher is Ratcliff/Obershelp: the longest matching block first (ties go
// to the earliest start in the first sequence, then in the second), then the
// same on the parts left and right of it; adjacent blocks are merged. It has no
// junk function and NO "autojunk" heuristic: every element counts, however
// often it occurs. (With the heuristic, a 243-character near-duplicate would
// score 0.66 instead of 0.99.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace support {

// A matching block: first[a, a + size) equals second[b, b + size).
struct MatchingBlock {
  size_t a = 0;
  size_t b = 0;
  size_t size = 0;
  bool operator==(const MatchingBlock&) const = default;
};

// The kind of an opcode, named as the host names them ("delete" is a keyword
// here, hence the underscore).
enum class OpTag { replace, delete_, insert, equal };

// The host's text for a tag: "replace", "delete", "insert" or "equal".
std::string_view tag_name(OpTag tag);

// How to turn first[i1, i2) into second[j1, j2).
struct Opcode {
  OpTag tag = OpTag::equal;
  size_t i1 = 0;
  size_t i2 = 0;
  size_t j1 = 0;
  size_t j2 = 0;
  bool operator==(const Opcode&) const = default;
};

namespace detail {

// The matcher over sequences of element ids (equal elements, equal ids).
// SequenceMatcher<Seq> maps its elements to ids and delegates here.
class IdMatcher {
 public:
  IdMatcher(std::vector<int> a, std::vector<int> b, size_t distinct_ids);
  MatchingBlock find_longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi) const;
  const std::vector<MatchingBlock>& get_matching_blocks() const;
  std::vector<Opcode> get_opcodes() const;
  std::vector<std::vector<Opcode>> get_grouped_opcodes(int n) const;
  double ratio() const;

 private:
  std::vector<int> a_;
  std::vector<int> b_;
  std::vector<std::vector<size_t>> b2j_;  // id -> ascending positions in b
  // Scratch rows of the longest-match search, kept to avoid reallocation.
  mutable std::vector<size_t> j2len_;
  mutable std::vector<size_t> newj2len_;
  mutable std::vector<MatchingBlock> matching_blocks_;
  mutable bool have_blocks_ = false;
};

}  // namespace detail

// Compares two sequences (e.g. std::vector<std::string> of lines, or a
// std::u32string of code points). Elements need std::hash and ==. The
// matcher keeps only element ids; the inputs may go away after
// construction. Results are computed once and cached, so one matcher must
// not be used from several threads at once.
template <class Seq>
class SequenceMatcher {
 public:
  SequenceMatcher(const Seq& a, const Seq& b) : m_(make(a, b)) {}

  // The longest block of first[alo, ahi) matching second[blo, bhi); ties go to
  // the earliest in the first, then in the second. Size 0 (at alo, blo) when
  // nothing matches. REQUIRES: alo <= ahi <= len(a), blo <= bhi <= len(b).
  MatchingBlock find_longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi) const {
    return m_.find_longest_match(alo, ahi, blo, bhi);
  }
  // Non-adjacent matching blocks in increasing order, ending with the
  // sentinel {len(a), len(b), 0}.
  const std::vector<MatchingBlock>& get_matching_blocks() const { return m_.get_matching_blocks(); }
  // The edit script from the first sequence to the second.
  std::vector<Opcode> get_opcodes() const { return m_.get_opcodes(); }
  // Opcodes in hunks with up to n elements of context; equal runs longer than
  // 2n split hunks. Throws std::invalid_argument when n < 0.
  std::vector<std::vector<Opcode>> get_grouped_opcodes(int n = 3) const {
    return m_.get_grouped_opcodes(n);
  }
  // 2M/T (M matched elements, T both lengths); 1.0 for two empty sequences.
  // Not symmetric: ratio(a, b) may differ from ratio(b, a).
  double ratio() const { return m_.ratio(); }

 private:
  static detail::IdMatcher make(const Seq& a, const Seq& b) {
    using Elem = typename Seq::value_type;
    std::unordered_map<Elem, int> ids;
    auto to_ids = [&ids](const Seq& s) {
      std::vector<int> out;
      out.reserve(s.size());
      for (const auto& e : s) out.push_back(ids.emplace(e, static_cast<int>(ids.size())).first->second);
      return out;
    };
    std::vector<int> ia = to_ids(a);
    std::vector<int> ib = to_ids(b);
    return detail::IdMatcher(std::move(ia), std::move(ib), ids.size());
  }

  detail::IdMatcher m_;
};

// Similarity ratio of two code-point sequences, first sequence first.
double sequence_ratio(std::u32string_view a, std::u32string_view b);

// Similarity ratio of two UTF-8 texts over their code points (invalid UTF-8
// counts as U+FFFD), first text first.
double text_ratio(std::string_view a, std::string_view b);

// The host's unified diff of two line lists: "--- fromfile" + lineterm,
// "+++ tofile" + lineterm (no dates), then per hunk "@@ -r +r @@" + lineterm
// and the lines prefixed with ' ', '-' or '+', all '-' before all '+' in a
// replace. A range is "start,count"; count 1 is written "start" and count 0
// "start-1,0". Lines are emitted as given: lineterm goes on the header and
// hunk lines only (so pass lines with their ends and "\n", or lines without
// ends and "" and join with "\n"). No "\ No newline" marker. Equal inputs
// give no lines at all. n lines of context; throws std::invalid_argument
// when n < 0.
std::vector<std::string> unified_diff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                      std::string_view fromfile, std::string_view tofile, int n = 3,
                                      std::string_view lineterm = "\n");

}  // namespace support
