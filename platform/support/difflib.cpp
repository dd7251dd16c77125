// Ratcliff/Obershelp sequence matching and unified diffs, step for step as the
// host's diff library does them (without junk; autojunk when asked for), so
// that blocks, ratios and diff texts come out identical.
#include "support/difflib.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "support/text.hpp"

namespace support {

namespace {

// "start,count" with the host's elisions: count 1 -> "start", count 0 ->
// "start-1,0" (the line before the empty range).
std::string format_range_unified(size_t start, size_t stop) {
  size_t beginning = start + 1;
  const size_t length = stop - start;
  if (length == 1) return std::to_string(beginning);
  if (length == 0) beginning -= 1;
  return std::to_string(beginning) + "," + std::to_string(length);
}

// The host's ratio: 2M/T, 1.0 when both sequences are empty.
double calculate_ratio(size_t matches, size_t length) {
  if (length == 0) return 1.0;
  return 2.0 * static_cast<double>(matches) / static_cast<double>(length);
}

// Above this many occurrence-list steps per element of the two ranges, the
// longest-block search builds a suffix automaton instead of walking the
// occurrence lists.
constexpr size_t RUN_STEPS_PER_ELEMENT = 8;

}  // namespace

std::string_view tag_name(OpTag tag) {
  switch (tag) {
    case OpTag::replace: return "replace";
    case OpTag::delete_: return "delete";
    case OpTag::insert: return "insert";
    case OpTag::equal: return "equal";
  }
  return "equal";
}

namespace detail {

// The suffix automaton of a sequence of symbols: one state per class of
// substrings that end at the same positions. Each state keeps the length of
// its longest substring, its suffix link and the end of the first occurrence
// of its substrings. Transitions live in one open-addressing table keyed by
// (state, symbol); each state also lists its symbols, for cloning.
class SuffixAutomaton {
 public:
  struct State {
    uint32_t len;
    int32_t link;
    uint32_t first_end;  // index of the last element of the first occurrence
    int32_t edges;       // first entry of the state's symbol list, or -1
  };

  // Empties the automaton for a sequence of up to `length` symbols, keeping
  // the memory it already has: the table only grows, and only the entries
  // in use are cleared.
  void reset(size_t length) {
    size_t capacity = 16;
    while (capacity < 4 * length + 8) capacity *= 2;  // at most 3 * length transitions
    if (capacity > slots_.size()) {
      slots_.assign(capacity, Slot{EMPTY, -1});
      shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    } else {
      for (const Edge& e : edges_) slots_[e.slot].key = EMPTY;
    }
    states_.clear();
    states_.reserve(2 * length + 1);
    edges_.clear();
    edges_.reserve(3 * length + 4);
    states_.push_back({0, -1, 0, -1});
    last_ = 0;
  }

  // Appends one symbol at position `pos` of the sequence.
  void push(uint32_t symbol, uint32_t pos) {
    const int32_t cur = add_state({states_[last_].len + 1, 0, pos, -1});
    int32_t p = last_;
    while (p != -1 && next(p, symbol) < 0) {
      set(p, symbol, cur);
      p = states_[p].link;
    }
    if (p != -1) {
      const int32_t q = next(p, symbol);
      if (states_[p].len + 1 == states_[q].len) {
        states_[cur].link = q;
      } else {
        const int32_t clone = add_state({states_[p].len + 1, states_[q].link, states_[q].first_end, -1});
        for (int32_t e = states_[q].edges; e != -1; e = edges_[e].next) {
          set(clone, edges_[e].symbol, slots_[edges_[e].slot].value);
        }
        while (p != -1 && next(p, symbol) == q) {
          set(p, symbol, clone);
          p = states_[p].link;
        }
        states_[q].link = clone;
        states_[cur].link = clone;
      }
    }
    last_ = cur;
  }

  // The state reached from `state` by `symbol`, or -1.
  int32_t next(int32_t state, uint32_t symbol) const {
    const uint64_t key = make_key(state, symbol);
    for (size_t h = slot(key);; h = (h + 1) & (slots_.size() - 1)) {
      if (slots_[h].key == key) return slots_[h].value;
      if (slots_[h].key == EMPTY) return -1;
    }
  }

  const State& state(int32_t s) const { return states_[static_cast<size_t>(s)]; }

 private:
  struct Slot {
    uint64_t key;
    int32_t value;
  };
  struct Edge {
    uint32_t symbol;
    int32_t next;  // the state's next entry, or -1
    size_t slot;   // where the transition is in the table
  };
  static constexpr uint64_t EMPTY = std::numeric_limits<uint64_t>::max();

  static uint64_t make_key(int32_t state, uint32_t symbol) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(state)) << 32) | symbol;
  }
  size_t slot(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }

  int32_t add_state(State s) {
    states_.push_back(s);
    return static_cast<int32_t>(states_.size() - 1);
  }

  void set(int32_t state, uint32_t symbol, int32_t target) {
    const uint64_t key = make_key(state, symbol);
    size_t h = slot(key);
    while (slots_[h].key != EMPTY && slots_[h].key != key) h = (h + 1) & (slots_.size() - 1);
    if (slots_[h].key == EMPTY) {
      slots_[h].key = key;
      edges_.push_back({symbol, states_[state].edges, h});
      states_[state].edges = static_cast<int32_t>(edges_.size() - 1);
    }
    slots_[h].value = target;
  }

  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::vector<Slot> slots_;
  unsigned shift_ = 0;
  int32_t last_ = 0;
};

IdMatcher::IdMatcher(std::vector<uint32_t> a, std::vector<uint32_t> b, size_t distinct_ids, bool autojunk)
    : a_(std::move(a)),
      b_(std::move(b)),
      distinct_ids_(distinct_ids),
      b2j_start_(distinct_ids + 1, 0),
      popular_(distinct_ids) {
  check_sequence_length(a_.size());
  check_sequence_length(b_.size());
  // Positions grouped by element in one array (a counting sort of b): the
  // count of id k goes to b2j_start_[k + 1] first.
  for (const uint32_t id : b_) ++b2j_start_[id + 1];
  // The host's heuristic: in a second sequence of 200 or more, an element
  // with more than 1% of its places (plus one) is popular. Its positions
  // are never searched, so they are not kept.
  if (autojunk && b_.size() >= 200) {
    const size_t ntest = b_.size() / 100 + 1;
    for (size_t id = 0; id < distinct_ids; ++id) {
      if (b2j_start_[id + 1] > ntest) {
        popular_[id] = true;
        any_popular_ = true;
        b2j_start_[id + 1] = 0;
      }
    }
  }
  for (size_t id = 0; id < distinct_ids; ++id) b2j_start_[id + 1] += b2j_start_[id];
  b2j_.resize(b2j_start_[distinct_ids]);
  std::vector<uint32_t> fill(b2j_start_.begin(), b2j_start_.end() - 1);
  for (size_t j = 0; j < b_.size(); ++j) {
    if (!popular_[b_[j]]) b2j_[fill[b_[j]]++] = static_cast<uint32_t>(j);
  }
}

namespace {

// The id buffers given back on this thread, kept for the next matchers.
thread_local std::array<std::vector<uint32_t>, 2> kept_id_buffers;

// The kept buffer of the smaller capacity.
std::vector<uint32_t>& smaller_kept_buffer() {
  return kept_id_buffers[kept_id_buffers[1].capacity() < kept_id_buffers[0].capacity() ? 1 : 0];
}

}  // namespace

std::vector<uint32_t> take_id_buffer() {
  // A moved-from vector is left empty.
  std::vector<uint32_t>& small = smaller_kept_buffer();
  return std::move(&small == &kept_id_buffers[0] ? kept_id_buffers[1] : kept_id_buffers[0]);
}

void give_back_id_buffer(std::vector<uint32_t> buffer) noexcept {
  if (buffer.capacity() > ID_BUFFER_KEPT) return;
  std::vector<uint32_t>& small = smaller_kept_buffer();
  if (buffer.capacity() <= small.capacity()) return;
  buffer.clear();
  small.swap(buffer);
}

IdMatcher::~IdMatcher() {
  give_back_id_buffer(std::move(a_));
  give_back_id_buffer(std::move(b_));
}
IdMatcher::IdMatcher(IdMatcher&&) noexcept = default;
IdMatcher& IdMatcher::operator=(IdMatcher&&) noexcept = default;

void IdMatcher::set_a(std::vector<uint32_t> a) {
  check_sequence_length(a.size());
  give_back_id_buffer(std::move(a_));
  a_ = std::move(a);
  matching_blocks_.clear();
  have_blocks_ = false;
}

std::span<const uint32_t> IdMatcher::positions(uint32_t id) const {
  return std::span<const uint32_t>(b2j_).subspan(b2j_start_[id], b2j_start_[id + 1] - b2j_start_[id]);
}

MatchingBlock IdMatcher::find_longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi) const {
  // The longest block without popular elements, by whichever method costs
  // less here: the host's walk over the occurrence lists costs one step per
  // pair of equal elements, the automaton about one per element.
  size_t run_steps = 0;
  const size_t range_b = bhi > blo ? bhi - blo : 0;
  for (size_t i = alo; i < ahi; ++i) run_steps += std::min(positions(a_[i]).size(), range_b);
  const size_t elements = (ahi - alo) + range_b;
  MatchingBlock best{alo, blo, 0};
  if (run_steps > RUN_STEPS_PER_ELEMENT * elements) {
    best = longest_by_automaton(alo, ahi, blo, bhi);
  } else if (run_steps > 0) {
    best = longest_by_runs(alo, ahi, blo, bhi);
  }
  if (!any_popular_) return best;  // the block cannot grow: it is maximal
  // As the host does: extend the block over equal elements on both sides,
  // popular ones included (they are what stopped it).
  while (best.a > alo && best.b > blo && a_[best.a - 1] == b_[best.b - 1]) {
    --best.a;
    --best.b;
    ++best.size;
  }
  while (best.a + best.size < ahi && best.b + best.size < bhi && a_[best.a + best.size] == b_[best.b + best.size]) {
    ++best.size;
  }
  return best;
}

MatchingBlock IdMatcher::longest_by_runs(size_t alo, size_t ahi, size_t blo, size_t bhi) const {
  // Dynamic programming over the runs ending at (i, j): len[j + 1] is the
  // length of the run ending at a[i], b[j]. Only entries set for the previous
  // i are non-zero; they are cleared as the rows swap. Scanning i then j in
  // increasing order and keeping only strictly longer runs gives the earliest
  // block on ties.
  MatchingBlock best{alo, blo, 0};
  if (alo >= ahi || blo >= bhi) return best;
  if (j2len_.empty()) {
    j2len_.assign(b_.size() + 1, 0);
    newj2len_.assign(b_.size() + 1, 0);
  }
  std::vector<size_t> touched;
  std::vector<size_t> newtouched;
  for (size_t i = alo; i < ahi; ++i) {
    newtouched.clear();
    const std::span<const uint32_t> js = positions(a_[i]);
    for (auto it = std::lower_bound(js.begin(), js.end(), blo); it != js.end() && *it < bhi; ++it) {
      const size_t j = *it;
      const size_t k = size_t{j2len_[j]} + 1;  // run ending at (i - 1, j - 1), plus one
      newj2len_[j + 1] = static_cast<uint32_t>(k);
      newtouched.push_back(j + 1);
      if (k > best.size) best = MatchingBlock{i + 1 - k, j + 1 - k, k};
    }
    for (size_t t : touched) j2len_[t] = 0;
    std::swap(j2len_, newj2len_);
    std::swap(touched, newtouched);
  }
  for (size_t t : touched) j2len_[t] = 0;
  return best;
}

MatchingBlock IdMatcher::longest_by_automaton(size_t alo, size_t ahi, size_t blo, size_t bhi) const {
  // The automaton of a stretch of b, in which each popular element is a
  // symbol of its own that nothing in a can match. Walking a through it
  // gives, at each i, the longest block of the stretch that ends at a[i].
  // The first i where that length is largest is the earliest block in a;
  // the first occurrence of its text is the earliest in b.
  MatchingBlock best{alo, blo, 0};
  if (alo >= ahi || blo >= bhi) return best;
  auto build = [this](SuffixAutomaton& automaton, size_t from, size_t to) {
    automaton.reset(to - from);
    for (size_t j = from; j < to; ++j) {
      const uint32_t id = b_[j];
      const size_t symbol = popular_[id] ? distinct_ids_ + (j - from) : id;
      automaton.push(static_cast<uint32_t>(symbol), static_cast<uint32_t>(j - from));
    }
  };
  auto walk = [&](const SuffixAutomaton& automaton, size_t from) {
    MatchingBlock found{alo, blo, 0};
    int32_t state = 0;
    size_t length = 0;
    for (size_t i = alo; i < ahi; ++i) {
      const uint32_t symbol = a_[i];
      while (true) {
        const int32_t target = automaton.next(state, symbol);
        if (target >= 0) {
          state = target;
          ++length;
          break;
        }
        if (state == 0) {
          length = 0;
          break;
        }
        state = automaton.state(state).link;
        length = automaton.state(state).len;
      }
      if (length > found.size) {
        found = MatchingBlock{i + 1 - length, from + automaton.state(state).first_end + 1 - length, length};
      }
    }
    return found;
  };
  // First the automaton of the whole of b, kept across searches. Its block
  // is the answer when its first occurrence lies in b[blo, bhi): no block of
  // the range is longer, none as long starts earlier in a, and no earlier
  // occurrence is in the range. Otherwise the range gets its own automaton.
  if (!b_automaton_) {
    b_automaton_ = std::make_unique<SuffixAutomaton>();
    build(*b_automaton_, 0, b_.size());
  }
  best = walk(*b_automaton_, 0);
  if (best.size == 0) return MatchingBlock{alo, blo, 0};
  if (best.b >= blo && best.b + best.size <= bhi) return best;
  if (!scratch_automaton_) scratch_automaton_ = std::make_unique<SuffixAutomaton>();
  build(*scratch_automaton_, blo, bhi);
  return walk(*scratch_automaton_, blo);
}

double IdMatcher::match_blocks(double cutoff) const {
  if (have_blocks_) return ratio();
  const size_t total = a_.size() + b_.size();
  // What can still match: the blocks found plus, for each range left to
  // search, the shorter of its two sides.
  size_t found = 0;
  size_t open = std::min(a_.size(), b_.size());
  std::vector<MatchingBlock> blocks;
  std::vector<std::tuple<size_t, size_t, size_t, size_t>> queue{{0, a_.size(), 0, b_.size()}};
  while (!queue.empty()) {
    const auto [alo, ahi, blo, bhi] = queue.back();
    queue.pop_back();
    open -= std::min(ahi - alo, bhi - blo);
    const MatchingBlock m = find_longest_match(alo, ahi, blo, bhi);
    if (m.size != 0) {
      blocks.push_back(m);
      found += m.size;
      if (alo < m.a && blo < m.b) {
        queue.emplace_back(alo, m.a, blo, m.b);
        open += std::min(m.a - alo, m.b - blo);
      }
      if (m.a + m.size < ahi && m.b + m.size < bhi) {
        queue.emplace_back(m.a + m.size, ahi, m.b + m.size, bhi);
        open += std::min(ahi - m.a - m.size, bhi - m.b - m.size);
      }
    }
    const double bound = calculate_ratio(found + open, total);
    if (bound < cutoff) return bound;
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const MatchingBlock& x, const MatchingBlock& y) { return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size); });

  std::vector<MatchingBlock> merged;
  MatchingBlock cur{0, 0, 0};
  for (const MatchingBlock& m : blocks) {
    if (cur.a + cur.size == m.a && cur.b + cur.size == m.b) {
      cur.size += m.size;
    } else {
      if (cur.size) merged.push_back(cur);
      cur = m;
    }
  }
  if (cur.size) merged.push_back(cur);
  merged.push_back(MatchingBlock{a_.size(), b_.size(), 0});
  matching_blocks_ = std::move(merged);
  have_blocks_ = true;
  return ratio();
}

const std::vector<MatchingBlock>& IdMatcher::get_matching_blocks() const {
  if (!have_blocks_) match_blocks(-std::numeric_limits<double>::infinity());
  return matching_blocks_;
}

std::vector<Opcode> IdMatcher::get_opcodes() const {
  std::vector<Opcode> answer;
  size_t i = 0;
  size_t j = 0;
  for (const MatchingBlock& m : get_matching_blocks()) {
    if (i < m.a && j < m.b) {
      answer.push_back({OpTag::replace, i, m.a, j, m.b});
    } else if (i < m.a) {
      answer.push_back({OpTag::delete_, i, m.a, j, m.b});
    } else if (j < m.b) {
      answer.push_back({OpTag::insert, i, m.a, j, m.b});
    }
    i = m.a + m.size;
    j = m.b + m.size;
    if (m.size) answer.push_back({OpTag::equal, m.a, i, m.b, j});
  }
  return answer;
}

std::vector<std::vector<Opcode>> IdMatcher::get_grouped_opcodes(int n) const {
  if (n < 0) throw std::invalid_argument("context must not be negative");
  const size_t c = static_cast<size_t>(n);
  std::vector<Opcode> codes = get_opcodes();
  if (codes.empty()) codes.push_back({OpTag::equal, 0, 1, 0, 1});
  // Keep only the context next to the first and last change.
  if (codes.front().tag == OpTag::equal) {
    Opcode& f = codes.front();
    f.i1 = std::max(f.i1, f.i2 >= c ? f.i2 - c : 0);
    f.j1 = std::max(f.j1, f.j2 >= c ? f.j2 - c : 0);
  }
  if (codes.back().tag == OpTag::equal) {
    Opcode& l = codes.back();
    l.i2 = std::min(l.i2, l.i1 + c);
    l.j2 = std::min(l.j2, l.j1 + c);
  }
  std::vector<std::vector<Opcode>> groups;
  std::vector<Opcode> group;
  for (Opcode op : codes) {
    // A long unchanged run ends the hunk and starts the next one.
    if (op.tag == OpTag::equal && op.i2 - op.i1 > 2 * c) {
      group.push_back({OpTag::equal, op.i1, std::min(op.i2, op.i1 + c), op.j1, std::min(op.j2, op.j1 + c)});
      groups.push_back(std::move(group));
      group.clear();
      op.i1 = std::max(op.i1, op.i2 - c);
      op.j1 = std::max(op.j1, op.j2 - c);
    }
    group.push_back(op);
  }
  if (!group.empty() && !(group.size() == 1 && group.front().tag == OpTag::equal)) groups.push_back(std::move(group));
  return groups;
}

double IdMatcher::ratio() const {
  size_t matches = 0;
  for (const MatchingBlock& m : get_matching_blocks()) matches += m.size;
  return calculate_ratio(matches, a_.size() + b_.size());
}

double IdMatcher::quick_ratio() const {
  // Every element of a that still has an unused equal element in b counts.
  std::vector<size_t> avail(distinct_ids_, 0);
  for (const uint32_t id : b_) ++avail[id];
  size_t matches = 0;
  for (const uint32_t id : a_) {
    size_t& left = avail[id];
    if (left > 0) {
      --left;
      ++matches;
    }
  }
  return calculate_ratio(matches, a_.size() + b_.size());
}

double IdMatcher::real_quick_ratio() const {
  return calculate_ratio(std::min(a_.size(), b_.size()), a_.size() + b_.size());
}

double IdMatcher::bounded_ratio(double cutoff) const { return match_blocks(cutoff); }

}  // namespace detail

double sequence_ratio(std::u32string_view a, std::u32string_view b) {
  return SequenceMatcher<std::u32string_view>(a, b).ratio();
}

double text_ratio(std::string_view a, std::string_view b) {
  return sequence_ratio(to_u32(a), to_u32(b));
}

bool text_ratio_above(std::string_view a, std::string_view b, double threshold) {
  const std::u32string wa = to_u32(a);
  const std::u32string wb = to_u32(b);
  const SequenceMatcher<std::u32string_view> matcher(wa, wb);
  return matcher.real_quick_ratio() > threshold && matcher.quick_ratio() > threshold &&
         matcher.bounded_ratio(threshold) > threshold;
}

namespace {

// The hunks of the line diff, the lines matched as the host's unified_diff
// matches them (with the autojunk heuristic). `distinct_hint`: about how
// many distinct lines the second text has.
template <class Lines>
std::vector<std::vector<Opcode>> diff_hunks(const Lines& a, const Lines& b, int n, size_t distinct_hint) {
  return SequenceMatcher<Lines>(a, b, true, distinct_hint).get_grouped_opcodes(n);
}

// A guess of how many distinct lines a text of `bytes` bytes has, for sizing
// the matcher's table once: a line of a skill or of code is some 30 bytes
// or more. Capped, so that a text of many repeated lines (one million blank
// lines) costs at most a table of 1 MiB.
size_t distinct_line_hint(size_t bytes) { return std::min<size_t>(bytes / 32, size_t{1} << 16); }

// The number of lines that write_unified_diff emits for `hunks`.
size_t diff_line_count(const std::vector<std::vector<Opcode>>& hunks) {
  if (hunks.empty()) return 0;
  size_t count = 2;
  for (const auto& hunk : hunks) {
    count += 1;
    for (const Opcode& op : hunk) {
      if (op.tag != OpTag::insert) count += op.i2 - op.i1;
      if (op.tag == OpTag::replace || op.tag == OpTag::insert) count += op.j2 - op.j1;
    }
  }
  return count;
}

// Emits the lines of the unified diff of `hunks`, one by one, from a buffer
// that is reused. line_a(i) and line_b(j) give the lines of the two inputs;
// each is asked for its lines in increasing order.
template <class LineA, class LineB, class Emit>
void write_unified_diff(const std::vector<std::vector<Opcode>>& hunks, LineA&& line_a, LineB&& line_b,
                        std::string_view fromfile, std::string_view tofile, std::string_view lineterm, Emit&& emit) {
  if (hunks.empty()) return;
  std::string line;
  auto put = [&](std::string_view head, std::string_view body, std::string_view tail) {
    line.assign(head);
    line += body;
    line += tail;
    emit(std::string_view(line));
  };
  put("--- ", fromfile, lineterm);
  put("+++ ", tofile, lineterm);
  for (const auto& hunk : hunks) {
    const Opcode& first = hunk.front();
    const Opcode& last = hunk.back();
    put("@@ -" + format_range_unified(first.i1, last.i2) + " +" + format_range_unified(first.j1, last.j2), " @@",
        lineterm);
    for (const Opcode& op : hunk) {
      if (op.tag == OpTag::equal) {
        for (size_t i = op.i1; i < op.i2; ++i) put(" ", line_a(i), "");
        continue;
      }
      if (op.tag == OpTag::replace || op.tag == OpTag::delete_) {
        for (size_t i = op.i1; i < op.i2; ++i) put("-", line_a(i), "");
      }
      if (op.tag == OpTag::replace || op.tag == OpTag::insert) {
        for (size_t j = op.j1; j < op.j2; ++j) put("+", line_b(j), "");
      }
    }
  }
}

// The lines of a walk by number, asked for in increasing order: each call
// walks on from the line of the call before.
class LineCursor {
 public:
  explicit LineCursor(const LineWalk& lines) : at_(lines.begin()) {}
  std::string_view operator()(size_t k) {
    for (; index_ < k; ++index_) ++at_;
    return *at_;
  }

 private:
  LineWalk::iterator at_;
  size_t index_ = 0;
};

}  // namespace

std::vector<std::string> unified_diff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                      std::string_view fromfile, std::string_view tofile, int n,
                                      std::string_view lineterm) {
  size_t bytes = 0;
  for (const std::string& line : b) bytes += line.size() + 1;
  const auto hunks = diff_hunks(a, b, n, distinct_line_hint(bytes));
  std::vector<std::string> out;
  out.reserve(diff_line_count(hunks));
  write_unified_diff(
      hunks, [&a](size_t i) -> std::string_view { return a[i]; }, [&b](size_t j) -> std::string_view { return b[j]; },
      fromfile, tofile, lineterm, [&out](std::string_view line) { out.emplace_back(line); });
  return out;
}

void unified_text_diff(std::string_view a, std::string_view b, bool keepends, std::string_view fromfile,
                       std::string_view tofile, int n, std::string_view lineterm,
                       const std::function<void(std::string_view)>& emit) {
  const ValidUtf8 text_a(a);
  const ValidUtf8 text_b(b);
  const LineWalk lines_a(text_a.view(), keepends);
  const LineWalk lines_b(text_b.view(), keepends);
  write_unified_diff(diff_hunks(lines_a, lines_b, n, distinct_line_hint(b.size())), LineCursor(lines_a), LineCursor(lines_b), fromfile, tofile,
                     lineterm, emit);
}

}  // namespace support
