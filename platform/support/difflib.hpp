// Sequence matching and unified diffs, with the host's diff library's exact
// results: the same matching blocks, the same similarity ratio and the same
// unified-diff text, byte for byte.
//
// The matcher is Ratcliff/Obershelp: the longest matching block first (ties go
// to the earliest start in the first sequence, then in the second), then the
// same on the parts left and right of it; adjacent blocks are merged. It has no
// junk function. The host's "autojunk" heuristic (popular elements of a long
// second sequence anchor no block) is off unless asked for: the unified diff
// of line lists uses it, as the host's does, while the character ratio does
// not (with the heuristic, a 243-character near-duplicate would score 0.66
// instead of 0.99).
//
// The longest-block search runs the host's dynamic programming over the
// occurrence lists where they are short, and walks a suffix automaton of the
// second sequence where they are long (repetitive text, few distinct
// elements), so that one search costs about the length of the two ranges
// instead of their product. Both keep the host's tie rule. Bounds let a
// caller that only needs to know whether a ratio reaches a threshold stop
// early (bounded_ratio), and set_seq1 compares many first sequences with one
// second sequence without preparing it again.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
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

class SuffixAutomaton;

// The longest sequence the matcher takes: positions, element ids and the
// states of its suffix automata are 32-bit.
inline constexpr size_t MAX_SEQUENCE_LENGTH = size_t{1} << 30;

// Throws std::length_error when a sequence of `length` elements is longer
// than MAX_SEQUENCE_LENGTH.
inline void check_sequence_length(size_t length) {
  if (length > MAX_SEQUENCE_LENGTH) throw std::length_error("sequence too long to match");
}

// An empty buffer for the ids of a sequence: the larger of those that
// matchers on this thread gave back, else a new one. Keeping them saves
// mapping (and faulting in) the memory of a long input again for the next.
std::vector<uint32_t> take_id_buffer();

// Keeps the memory of `buffer` for take_id_buffer on this thread: the two
// largest of at most ID_BUFFER_KEPT elements each; the others are freed.
inline constexpr size_t ID_BUFFER_KEPT = size_t{1} << 21;
void give_back_id_buffer(std::vector<uint32_t> buffer) noexcept;

// The matcher over sequences of element ids (equal elements, equal ids, all
// below `distinct_ids`). SequenceMatcher<Seq> maps its elements to ids and
// delegates here. REQUIRES: both sequences within MAX_SEQUENCE_LENGTH.
class IdMatcher {
 public:
  IdMatcher(std::vector<uint32_t> a, std::vector<uint32_t> b, size_t distinct_ids, bool autojunk);
  ~IdMatcher();
  IdMatcher(IdMatcher&&) noexcept;
  IdMatcher& operator=(IdMatcher&&) noexcept;
  // Replaces the first sequence; what was prepared for the second stays.
  void set_a(std::vector<uint32_t> a);
  MatchingBlock find_longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi) const;
  const std::vector<MatchingBlock>& get_matching_blocks() const;
  std::vector<Opcode> get_opcodes() const;
  std::vector<std::vector<Opcode>> get_grouped_opcodes(int n) const;
  double ratio() const;
  double quick_ratio() const;
  double real_quick_ratio() const;
  double bounded_ratio(double cutoff) const;

 private:
  // The longest block that holds no popular element, by the two methods.
  MatchingBlock longest_by_runs(size_t alo, size_t ahi, size_t blo, size_t bhi) const;
  MatchingBlock longest_by_automaton(size_t alo, size_t ahi, size_t blo, size_t bhi) const;
  // Finds the matching blocks, but stops as soon as the ratio is sure to
  // stay below `cutoff`, giving the upper bound that showed it; otherwise
  // caches the blocks and gives the ratio.
  double match_blocks(double cutoff) const;
  // The ascending positions in b of the element `id`; none when popular.
  std::span<const uint32_t> positions(uint32_t id) const;

  std::vector<uint32_t> a_;
  std::vector<uint32_t> b_;
  size_t distinct_ids_;
  // The positions in b grouped by element: those of id k, ascending, are
  // b2j_[b2j_start_[k], b2j_start_[k + 1]). Popular elements have none
  // here, as no search uses them.
  std::vector<uint32_t> b2j_start_;
  std::vector<uint32_t> b2j_;
  std::vector<bool> popular_;  // by id; all false without autojunk
  bool any_popular_ = false;
  // The automaton of the whole of b, made at its first use and kept for
  // every later search over the whole of b (first sequences change); and
  // the one rebuilt for each search over part of b, which keeps its memory.
  mutable std::unique_ptr<SuffixAutomaton> b_automaton_;
  mutable std::unique_ptr<SuffixAutomaton> scratch_automaton_;
  // Scratch rows of the longest-match search, made at its first use and
  // kept to avoid reallocation.
  mutable std::vector<uint32_t> j2len_;
  mutable std::vector<uint32_t> newj2len_;
  mutable std::vector<MatchingBlock> matching_blocks_;
  mutable bool have_blocks_ = false;
};

}  // namespace detail

// Compares two sequences (e.g. std::vector<std::string> of lines, or a
// std::u32string of code points). Elements need std::hash and ==. The
// matcher keeps element ids, and for text elements views of the second
// sequence's distinct elements: the first sequence may go away after
// construction, the second only when set_seq1 is no longer called. Results
// are computed once and cached, so one matcher must not be used from several
// threads at once. A sequence longer than detail::MAX_SEQUENCE_LENGTH throws
// std::length_error. The memory of the id lists of a finished matcher is
// kept for the next matchers on the same thread (up to two lists of 8 MiB).
//
// With `autojunk` (the host's default, here only when asked for), when the
// second sequence has 200 elements or more, an element that occurs in it
// more than len(b) / 100 + 1 times is popular: a matching block is never
// found through it, though a block found is extended over equal neighbours,
// popular ones included, as the host does.
template <class Seq>
class SequenceMatcher {
 public:
  // `distinct_hint`, when known, is about how many distinct elements the
  // second sequence holds: the table of them is made that large at once
  // instead of growing to it.
  SequenceMatcher(const Seq& a, const Seq& b, bool autojunk = false, size_t distinct_hint = 0)
      : ids_(b, distinct_hint), m_(ids_.of(a), std::move(ids_.second), ids_.count() + 1, autojunk) {}

  // Replaces the first sequence and keeps what was prepared for the second,
  // as the host's set_seq1: for comparing many sequences with one.
  void set_seq1(const Seq& a) { m_.set_a(ids_.of(a)); }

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
  // Upper bounds of ratio(), cheap to get: from the multiset of elements the
  // two sequences share (quick_ratio), and from their lengths alone
  // (real_quick_ratio). real_quick_ratio() >= quick_ratio() >= ratio().
  double quick_ratio() const { return m_.quick_ratio(); }
  double real_quick_ratio() const { return m_.real_quick_ratio(); }
  // ratio() when it is at least `cutoff`; otherwise a value below `cutoff`
  // (an upper bound of the ratio), found without finishing the block search
  // when the blocks found so far leave too little to match.
  double bounded_ratio(double cutoff) const { return m_.bounded_ratio(cutoff); }

 private:
  using Elem = typename Seq::value_type;
  // Text elements are looked up by view.
  using Key = std::conditional_t<std::is_same_v<Elem, std::string>, std::string_view, Elem>;

  // The ids of the second sequence's distinct values, 0 to count() - 1, by
  // open addressing (the table doubles when half full). Each slot keeps its
  // value's hash, so that a probe compares values only when the hashes
  // agree and a doubling hashes nothing again. Elements of a first
  // sequence that the second lacks all get the id count(), which matches
  // nothing.
  class Ids {
   public:
    // The sequences are read once, without asking their size first (which
    // may cost a walk of its own).
    Ids(const Seq& b, size_t distinct_hint) : second(detail::take_id_buffer()) {
      if (distinct_hint > slots_.size() / 2) {
        slots_.assign(std::bit_ceil(2 * distinct_hint), Slot{});
        keys_.reserve(distinct_hint);
      }
      for (const auto& e : b) {
        detail::check_sequence_length(second.size() + 1);
        second.push_back(add(Key(e)));
      }
    }
    std::vector<uint32_t> of(const Seq& a) const {
      std::vector<uint32_t> out = detail::take_id_buffer();
      for (const auto& e : a) {
        detail::check_sequence_length(out.size() + 1);
        out.push_back(find(Key(e)));
      }
      return out;
    }
    size_t count() const { return keys_.size(); }
    std::vector<uint32_t> second;  // the ids of the second sequence, until moved out

   private:
    static constexpr uint32_t NONE = UINT32_MAX;
    // A slot holds an id and the low 32 bits of its value's hash (which
    // also place it), so that probing reads a value only when they agree.
    struct Slot {
      uint32_t id = NONE;
      uint32_t hash = 0;
    };
    size_t slot(const Key& key, uint32_t hash) const {
      const size_t mask = slots_.size() - 1;
      size_t h = hash & mask;
      for (; slots_[h].id != NONE; h = (h + 1) & mask) {
        if (slots_[h].hash == hash && keys_[slots_[h].id] == key) break;
      }
      return h;
    }
    uint32_t find(const Key& key) const {
      const uint32_t id = slots_[slot(key, static_cast<uint32_t>(hasher_(key)))].id;
      return id != NONE ? id : static_cast<uint32_t>(keys_.size());
    }
    uint32_t add(const Key& key) {
      const auto hash = static_cast<uint32_t>(hasher_(key));
      const size_t h = slot(key, hash);
      if (slots_[h].id != NONE) return slots_[h].id;
      const auto id = static_cast<uint32_t>(keys_.size());
      keys_.push_back(key);
      slots_[h] = {id, hash};
      if (2 * keys_.size() > slots_.size()) {
        std::vector<Slot> old(2 * slots_.size());
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
          if (s.id == NONE) continue;
          size_t free = s.hash & mask;
          while (slots_[free].id != NONE) free = (free + 1) & mask;
          slots_[free] = s;
        }
      }
      return id;
    }

    std::vector<Key> keys_;  // by id
    std::vector<Slot> slots_ = std::vector<Slot>(16);
    std::hash<Key> hasher_;
  };

  Ids ids_;
  detail::IdMatcher m_;
};

// Similarity ratio of two code-point sequences, first sequence first.
double sequence_ratio(std::u32string_view a, std::u32string_view b);

// Similarity ratio of two UTF-8 texts over their code points (invalid UTF-8
// counts as U+FFFD), first text first.
double text_ratio(std::string_view a, std::string_view b);

// Whether text_ratio(a, b) > threshold, always with the same answer, but
// bounded: the length and multiset bounds are checked first, and the block
// search stops once the ratio cannot pass.
bool text_ratio_above(std::string_view a, std::string_view b, double threshold);

// The host's unified diff of two line lists: "--- fromfile" + lineterm,
// "+++ tofile" + lineterm (no dates), then per hunk "@@ -r +r @@" + lineterm
// and the lines prefixed with ' ', '-' or '+', all '-' before all '+' in a
// replace. A range is "start,count"; count 1 is written "start" and count 0
// "start-1,0". Lines are emitted as given: lineterm goes on the header and
// hunk lines only (so pass lines with their ends and "\n", or lines without
// ends and "" and join with "\n"). No "\ No newline" marker. Equal inputs
// give no lines at all. n lines of context; throws std::invalid_argument
// when n < 0. Lines are matched with the autojunk heuristic, as the host's
// unified_diff does, so that long inputs give the host's text too.
std::vector<std::string> unified_diff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                      std::string_view fromfile, std::string_view tofile, int n = 3,
                                      std::string_view lineterm = "\n");

// The same diff of the lines of two texts, split as splitlines(text,
// keepends) splits them (ill-formed UTF-8 read as U+FFFD), each line of it
// handed to `emit` as soon as it is made (the view lasts for that call
// only) instead of collected. The lines are read from the texts where
// needed, never listed, so that long texts cost little memory: the matcher
// keeps a 32-bit id per line and the 32-bit positions of b's lines that are
// not popular.
void unified_text_diff(std::string_view a, std::string_view b, bool keepends, std::string_view fromfile,
                       std::string_view tofile, int n, std::string_view lineterm,
                       const std::function<void(std::string_view)>& emit);

}  // namespace support
