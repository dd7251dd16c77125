// Ratcliff/Obershelp sequence matching and unified diffs, step for step as the
// host's diff library does them (without junk and without autojunk), so that
// blocks, ratios and diff texts come out identical.
#include "support/difflib.hpp"

#include <algorithm>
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

IdMatcher::IdMatcher(std::vector<int> a, std::vector<int> b, size_t distinct_ids)
    : a_(std::move(a)), b_(std::move(b)), b2j_(distinct_ids) {
  for (size_t j = 0; j < b_.size(); ++j) b2j_[static_cast<size_t>(b_[j])].push_back(j);
  j2len_.assign(b_.size() + 1, 0);
  newj2len_.assign(b_.size() + 1, 0);
}

MatchingBlock IdMatcher::find_longest_match(size_t alo, size_t ahi, size_t blo, size_t bhi) const {
  // Dynamic programming over the runs ending at (i, j): len[j + 1] is the
  // length of the run ending at a[i], b[j]. Only entries set for the previous
  // i are non-zero; they are cleared as the rows swap. Scanning i then j in
  // increasing order and keeping only strictly longer runs gives the earliest
  // block on ties. With no junk, the found block cannot be extended, so the
  // host's extension passes have nothing to do.
  MatchingBlock best{alo, blo, 0};
  if (alo >= ahi || blo >= bhi) return best;
  std::vector<size_t> touched;
  std::vector<size_t> newtouched;
  for (size_t i = alo; i < ahi; ++i) {
    newtouched.clear();
    const auto& js = b2j_[static_cast<size_t>(a_[i])];
    for (auto it = std::lower_bound(js.begin(), js.end(), blo); it != js.end() && *it < bhi; ++it) {
      const size_t j = *it;
      const size_t k = j2len_[j] + 1;  // run ending at (i - 1, j - 1), plus one
      newj2len_[j + 1] = k;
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

const std::vector<MatchingBlock>& IdMatcher::get_matching_blocks() const {
  if (have_blocks_) return matching_blocks_;
  std::vector<MatchingBlock> blocks;
  std::vector<std::tuple<size_t, size_t, size_t, size_t>> queue{{0, a_.size(), 0, b_.size()}};
  while (!queue.empty()) {
    const auto [alo, ahi, blo, bhi] = queue.back();
    queue.pop_back();
    const MatchingBlock m = find_longest_match(alo, ahi, blo, bhi);
    if (m.size == 0) continue;
    blocks.push_back(m);
    if (alo < m.a && blo < m.b) queue.emplace_back(alo, m.a, blo, m.b);
    if (m.a + m.size < ahi && m.b + m.size < bhi) queue.emplace_back(m.a + m.size, ahi, m.b + m.size, bhi);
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
  const size_t length = a_.size() + b_.size();
  if (length == 0) return 1.0;
  return 2.0 * static_cast<double>(matches) / static_cast<double>(length);
}

}  // namespace detail

double sequence_ratio(std::u32string_view a, std::u32string_view b) {
  return SequenceMatcher<std::u32string_view>(a, b).ratio();
}

double text_ratio(std::string_view a, std::string_view b) {
  return sequence_ratio(to_u32(a), to_u32(b));
}

std::vector<std::string> unified_diff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                      std::string_view fromfile, std::string_view tofile, int n,
                                      std::string_view lineterm) {
  std::vector<std::string> out;
  const auto groups = SequenceMatcher<std::vector<std::string>>(a, b).get_grouped_opcodes(n);
  if (groups.empty()) return out;
  out.push_back("--- " + std::string(fromfile) + std::string(lineterm));
  out.push_back("+++ " + std::string(tofile) + std::string(lineterm));
  for (const auto& group : groups) {
    const Opcode& first = group.front();
    const Opcode& last = group.back();
    out.push_back("@@ -" + format_range_unified(first.i1, last.i2) + " +" + format_range_unified(first.j1, last.j2) +
                  " @@" + std::string(lineterm));
    for (const Opcode& op : group) {
      if (op.tag == OpTag::equal) {
        for (size_t i = op.i1; i < op.i2; ++i) out.push_back(" " + a[i]);
        continue;
      }
      if (op.tag == OpTag::replace || op.tag == OpTag::delete_) {
        for (size_t i = op.i1; i < op.i2; ++i) out.push_back("-" + a[i]);
      }
      if (op.tag == OpTag::replace || op.tag == OpTag::insert) {
        for (size_t j = op.j1; j < op.j2; ++j) out.push_back("+" + b[j]);
      }
    }
  }
  return out;
}

}  // namespace support
