// Unicode text helpers with the host's rules: code-point counting and cuts,
// the host's white-space and line-break sets, full lower-casing and the
// printable test (from ICU's character data), and float-from-text.
//
// The helpers walk UTF-8 where it lies, without a UTF-32 copy: runs of ASCII
// are skipped 16 bytes at a time, and a text is checked once for
// well-formedness so that the rest can slice it (an ill-formed one is
// repaired first).
#include "support/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utypes.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "support/detail/unicode15_additions.hpp"

namespace support {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One code point read from UTF-8: `size` bytes from where it starts. An
// ill-formed sequence reads as U+FFFD (`ok` false) and spans its maximal
// subpart: the lead byte and the continuation bytes that were valid so far,
// so that the next read starts at the offending byte.
struct Decoded {
  char32_t cp;
  std::size_t size;
  bool ok;
};

Decoded decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t size = 1;
  for (int k = 0; k < need; ++k, ++size) {
    if (i + size >= s.size()) return {kReplacement, size, false};
    const auto b = static_cast<unsigned char>(s[i + size]);
    if (b < lo || b > hi) return {kReplacement, size, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, size, true};
}

// Reads one code point of `s` at `i` (as decode_at) and advances `i` past it.
char32_t decode_next(std::string_view s, std::size_t& i) {
  const Decoded d = decode_at(s, i);
  i += d.size;
  return d.cp;
}

// The offset of the first byte of s[i, end) that is not ASCII, or s.size().
std::size_t skip_ascii(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                     _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// The offset of the first byte of s[i, end) that is a control character or
// not ASCII (below 0x20 or above 0x7F), or s.size(): where a line break may
// start.
std::size_t skip_plain_ascii(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // As signed bytes, the bytes above 0x7F are negative: one comparison
  // finds both kinds.
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const int mask = _mm_movemask_epi8(_mm_cmplt_epi8(v, space));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && static_cast<unsigned char>(p[i]) >= 0x20 && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

// The size of the well-formed sequence that starts at s[i], or 0 when it is
// ill-formed. The common ASCII, two- and three-byte forms come first.
std::size_t sequence_size(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return (byte(1) & 0xC0) == 0x80 ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    return byte(1) >= lo && byte(1) <= hi && (byte(2) & 0xC0) == 0x80 ? 3 : 0;
  }
  const Decoded d = decode_at(s, i);
  return d.ok ? d.size : 0;
}

// Walks well-formed code points from s[i] until it reaches `stop` (or the
// first code-point boundary after it); gives where it stopped, or where an
// ill-formed sequence starts, with `ok` false.
std::size_t walk_valid(std::string_view s, std::size_t i, std::size_t stop, bool& ok) {
  ok = true;
  while (i < stop) {
    i = skip_ascii(s, i);
    while (i < stop && static_cast<unsigned char>(s[i]) >= 0x80) {
      const std::size_t size = sequence_size(s, i);
      if (size == 0) {
        ok = false;
        return i;
      }
      i += size;
    }
  }
  return i;
}

bool is_valid_utf8(std::string_view s) {
  bool ok = true;
  walk_valid(s, 0, s.size(), ok);
  return ok;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string repaired(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) append_utf8(out, decode_next(text, i));
  return out;
}

#if defined(__x86_64__)
// UTF-8 checked 32 bytes at a time with table look-ups. Each byte is judged
// with the three before it: the high nibble of the byte before, its low
// nibble and the high nibble of the byte itself each give the set of faults
// that pair can show (one bit per fault); a fault is real when all three
// agree. A continuation byte that follows another one is a fault unless the
// byte two before is a three- or four-byte lead, or the one three before a
// four-byte lead. A lead near the end of a block still owes bytes to the
// next one.
class Utf8Check32 {
 public:
  __attribute__((target("avx2"))) Utf8Check32()
      : error_(_mm256_setzero_si256()), incomplete_(_mm256_setzero_si256()), previous_(_mm256_setzero_si256()) {}

  // Judges the 32 bytes at `p`.
  __attribute__((target("avx2"))) void block(const char* p) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if (_mm256_movemask_epi8(input) == 0) {
      error_ = _mm256_or_si256(error_, incomplete_);
      incomplete_ = _mm256_setzero_si256();
    } else {
      error_ = _mm256_or_si256(error_, faults(input));
      // Non-zero where a lead in the last three bytes owes more bytes.
      const __m256i last = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, char(0xF0 - 1),
                                            char(0xE0 - 1), char(0xC0 - 1));
      incomplete_ = _mm256_subs_epu8(input, last);
    }
    previous_ = input;
  }

  // Judges the 128 bytes at `p` when they are all ASCII; false otherwise.
  __attribute__((target("avx2"))) bool ascii128(const char* p) {
    const auto* v = reinterpret_cast<const __m256i*>(p);
    const __m256i last = _mm256_loadu_si256(v + 3);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1)),
                                        _mm256_or_si256(_mm256_loadu_si256(v + 2), last));
    if (_mm256_movemask_epi8(any) != 0) return false;
    error_ = _mm256_or_si256(error_, incomplete_);
    incomplete_ = _mm256_setzero_si256();
    previous_ = last;
    return true;
  }

  // Judges the last `n` (< 32) bytes at `p`, then the end of the text.
  __attribute__((target("avx2"))) bool finish(const char* p, std::size_t n) {
    // Zeros (ASCII) follow the end, within the block since n < 32: a lead
    // that owes bytes there is caught.
    alignas(32) char tail[32] = {};
    std::memcpy(tail, p, n);
    block(tail);
    return _mm256_testz_si256(error_, error_) != 0;
  }

 private:
  enum : std::uint8_t {
    TOO_SHORT = 1 << 0,   // a lead not followed by a continuation byte
    TOO_LONG = 1 << 1,    // a continuation byte after ASCII
    OVERLONG_3 = 1 << 2,  // E0 80..9F
    TOO_LARGE = 1 << 3,   // F4 90..BF, F5..FF
    SURROGATE = 1 << 4,   // ED A0..BF
    OVERLONG_2 = 1 << 5,  // C0, C1
    TOO_LARGE_1000 = 1 << 6,
    OVERLONG_4 = 1 << 6,  // F0 80..8F
    TWO_CONTS = 1 << 7,   // two continuation bytes
    CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS,
  };

  __attribute__((target("avx2"))) static __m256i lookup(__m256i nibbles, __m256i table) {
    return _mm256_shuffle_epi8(table, nibbles);
  }

  __attribute__((target("avx2"))) static __m256i high_nibbles(__m256i v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
  }

  // `input` shifted by `N` bytes, the last bytes of the previous block first.
  template <int N>
  __attribute__((target("avx2"))) __m256i before(__m256i input) const {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(previous_, input, 0x21), 16 - N);
  }

  __attribute__((target("avx2"))) __m256i faults(__m256i input) const {
    const __m256i prev1 = before<1>(input);
#define ORVO_TABLE(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)
    const __m256i byte_1_high = lookup(
        high_nibbles(prev1),
        ORVO_TABLE(TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TWO_CONTS,
                   TWO_CONTS, TWO_CONTS, TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT,
                   TOO_SHORT | OVERLONG_3 | SURROGATE, char(TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4)));
    const __m256i byte_1_low = lookup(
        _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)),
        ORVO_TABLE(char(CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4), char(CARRY | OVERLONG_2), char(CARRY),
                   char(CARRY), char(CARRY | TOO_LARGE), char(CARRY | TOO_LARGE | TOO_LARGE_1000),
                   char(CARRY | TOO_LARGE | TOO_LARGE_1000), char(CARRY | TOO_LARGE | TOO_LARGE_1000),
                   char(CARRY | TOO_LARGE | TOO_LARGE_1000), char(CARRY | TOO_LARGE | TOO_LARGE_1000),
                   char(CARRY | TOO_LARGE | TOO_LARGE_1000), char(CARRY | TOO_LARGE | TOO_LARGE_1000),
                   char(CARRY | TOO_LARGE | TOO_LARGE_1000), char(CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE),
                   char(CARRY | TOO_LARGE | TOO_LARGE_1000), char(CARRY | TOO_LARGE | TOO_LARGE_1000)));
    const __m256i byte_2_high = lookup(
        high_nibbles(input),
        ORVO_TABLE(TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
                   char(TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4),
                   char(TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE),
                   char(TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE),
                   char(TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE), TOO_SHORT, TOO_SHORT,
                   TOO_SHORT, TOO_SHORT));
#undef ORVO_TABLE
    const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
    // The high bit is set where a three- or four-byte lead owes this byte.
    const __m256i third = _mm256_subs_epu8(before<2>(input), _mm256_set1_epi8(char(0xE0 - 0x80)));
    const __m256i fourth = _mm256_subs_epu8(before<3>(input), _mm256_set1_epi8(char(0xF0 - 0x80)));
    const __m256i owed = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
    return _mm256_xor_si256(owed, special);
  }

  __m256i error_;
  __m256i incomplete_;
  __m256i previous_;
};

// valid_copy with the 32-byte check: each slice is checked, then copied
// while it is still in the first-level cache. False when `text` is not
// well-formed (`out` then holds a part of it).
__attribute__((target("avx2"))) bool checked_copy_avx2(std::string_view text, std::string& out) {
  constexpr std::size_t SLICE = 8 << 10;
  const char* p = text.data();
  const std::size_t whole = text.size() & ~std::size_t{31};
  Utf8Check32 check;
  out.reserve(text.size());
  for (std::size_t i = 0; i < whole;) {
    const std::size_t stop = std::min(whole, i + SLICE);
    // ASCII runs are passed 128 bytes at a time; the rest of a slice that
    // is not is checked block by block.
    std::size_t k = i;
    while (k + 128 <= stop && check.ascii128(p + k)) k += 128;
    for (; k < stop; k += 32) check.block(p + k);
    out.append(p + i, stop - i);
    i = stop;
  }
  out.append(p + whole, text.size() - whole);
  return check.finish(p + whole, text.size() - whole);
}

bool has_avx2() {
  static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return yes;
}
#endif

// A copy of `text` as valid UTF-8: checked and copied a slice at a time, so
// that each slice is copied while it is still in the cache; repaired when
// it is not well-formed.
std::string valid_copy(std::string_view text) {
  std::string out;
#if defined(__x86_64__)
  if (has_avx2()) {
    if (checked_copy_avx2(text, out)) return out;
    return repaired(text);
  }
#endif
  constexpr std::size_t SLICE = 16 << 10;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool ok = true;
    const std::size_t end = walk_valid(text, i, std::min(text.size(), i + SLICE), ok);
    if (!ok) return repaired(text);
    out.append(text.data() + i, end - i);
    i = end;
  }
  return out;
}

// Calls `f` with `text` when it is well-formed UTF-8, else with its repaired
// copy, so that `f` only ever walks well-formed text and yields valid UTF-8
// by slicing it.
template <class F>
auto on_valid_utf8(std::string_view text, F&& f) {
  if (is_valid_utf8(text)) return f(text);
  const std::string fixed = repaired(text);
  return f(std::string_view(fixed));
}

// The offset where the code point that ends at `end` starts, in well-formed
// text.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t k = end - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return k;
}

// The code point that ends at `end` of `s` (read as every function here
// reads it) and where it starts; `begin` is a code-point boundary before it.
// A sequence of more bytes than its lead byte takes ends in stray
// continuation bytes, each of which is a U+FFFD of its own.
std::pair<char32_t, std::size_t> code_point_before(std::string_view s, std::size_t begin, std::size_t end) {
  std::size_t k = end - 1;
  while (k > begin && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  const Decoded d = decode_at(s, k);
  if (k + d.size == end) return {d.cp, k};
  return {kReplacement, end - 1};
}

template <class Predicate>
std::string strip_where(std::string_view text, bool left, bool right, Predicate strippable) {
  // The ends are read where they are; only what stays is checked (and
  // repaired if need be) as it is copied.
  std::size_t begin = 0, end = text.size();
  if (left) {
    while (begin < end) {
      const Decoded d = decode_at(text, begin);
      if (!strippable(d.cp)) break;
      begin += d.size;
    }
  }
  if (right) {
    while (end > begin) {
      const auto [cp, start] = code_point_before(text, begin, end);
      if (!strippable(cp)) break;
      end = start;
    }
  }
  return valid_copy(text.substr(begin, end - begin));
}

std::string strip_chars(std::string_view text, std::string_view chars, bool left, bool right) {
  const std::u32string set = to_u32(chars);
  return strip_where(text, left, right,
                     [&](char32_t c) { return set.find(c) != std::u32string::npos; });
}

// The length of the line break at s[i] of well-formed text, or 0 when none
// starts there. CR LF is one break.
std::size_t line_break_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  switch (b) {
    case '\r':
      return byte(1) == '\n' ? 2 : 1;
    case '\n': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
      return 1;
    case 0xC2:  // U+0085
      return byte(1) == 0x85 ? 2 : 0;
    case 0xE2:  // U+2028, U+2029
      return byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9) ? 3 : 0;
    default:
      return 0;
  }
}

}  // namespace

LineEnd find_line_end(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80) {
      i = skip_plain_ascii(s, i + 1);
      continue;
    }
    const std::size_t length = line_break_at(s, i);
    if (length != 0) return {i, length};
    ++i;
  }
  return {s.size(), 0};
}

namespace {

// Appends the lines of well-formed text `s` to `out` (a vector of strings
// or of views), split as splitlines does. They are counted first, so that
// `out` is allocated once.
template <class Lines>
void split_lines_into(std::string_view s, bool keepends, Lines& out) {
  out.reserve(out.size() + LineWalk(s, keepends).size());
  for (std::size_t start = 0; start < s.size();) {
    const LineEnd line = find_line_end(s, start);
    const std::size_t next = line.end + line.break_length;
    out.emplace_back(s.substr(start, (keepends ? next : line.end) - start));
    start = next;
  }
}

// The lower-case form of the capital sigma at s[i, i + size) of well-formed
// text: final (U+03C2) after a cased letter and not before one, case-ignorable
// characters skipped on both sides, as the host decides; else U+03C3.
char32_t lower_sigma(std::string_view s, std::size_t i, std::size_t size) {
  auto is_cased = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) != 0; };
  auto ignorable = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE) != 0; };
  bool final_sigma = false;
  for (std::size_t end = i; end > 0;) {
    const std::size_t k = previous_start(s, end);
    const char32_t c = decode_at(s, k).cp;
    if (!ignorable(c)) {
      final_sigma = is_cased(c);
      break;
    }
    end = k;
  }
  for (std::size_t k = i + size; final_sigma && k < s.size();) {
    const Decoded d = decode_at(s, k);
    if (!ignorable(d.cp)) {
      final_sigma = !is_cased(d.cp);
      break;
    }
    k += d.size;
  }
  return final_sigma ? 0x3C2 : 0x3C3;
}

// Appends the ASCII text `run` lower-cased.
void append_ascii_lower(std::string& out, std::string_view run) {
  const std::size_t at = out.size();
  out.resize(at + run.size());
  char* dst = out.data() + at;
  for (std::size_t k = 0; k < run.size(); ++k) {
    const auto c = static_cast<unsigned char>(run[k]);
    dst[k] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
  }
}

// A float in ASCII after the sign, white space and underscores are dealt
// with: digits, an optional fraction, an optional exponent.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// For a well-formed decimal number whose value does not fit a double:
// infinity if its magnitude is large, zero if it is tiny.
double out_of_range_value(std::string_view s) {
  long long int_digits = 0;      // digits before the point
  long long first_nonzero = -1;  // index of the first non-zero digit
  long long index = 0;
  bool seen_point = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      seen_point = true;
      continue;
    }
    if (first_nonzero < 0 && s[i] != '0') first_nonzero = index;
    ++index;
    if (!seen_point) ++int_digits;
  }
  if (first_nonzero < 0) return 0.0;
  long long exponent = 0;
  if (i < s.size()) {
    ++i;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    for (; i < s.size(); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The value is 0.d... times ten to this power.
  const long long magnitude = int_digits - first_nonzero + exponent;
  return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// ICU's general category of `c` as the host's Unicode version has it: the
// characters assigned after it count as unassigned.
int8_t host_char_type(char32_t c) {
  if (detail::is_unicode15_addition(c)) return U_UNASSIGNED;
  return u_charType(static_cast<UChar32>(c));
}

// The host's first step in reading a number from text: each non-ASCII white
// space (is_py_space) becomes ' ' and each non-ASCII decimal digit its ASCII
// digit; any other non-ASCII character makes the text no number (nullopt).
// Then ASCII white space " \t\n\v\f\r" is stripped from both ends; U+001C
// to U+001F are white space to str.strip() but not here.
std::optional<std::string> number_text(std::string_view text) {
  std::string s;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decode_next(text, i);
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (is_py_space(c)) {
      s += ' ';
    } else if (host_char_type(c) == U_DECIMAL_DIGIT_NUMBER) {
      s += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c)));
    } else {
      return std::nullopt;
    }
  }
  constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
  const std::size_t begin = s.find_first_not_of(kAsciiSpace);
  if (begin == std::string::npos) return std::string();
  return s.substr(begin, s.find_last_not_of(kAsciiSpace) + 1 - begin);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::size_t cp_len(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t ascii_end = skip_ascii(text, i);
    n += ascii_end - i;
    for (i = ascii_end; i < text.size() && static_cast<unsigned char>(text[i]) >= 0x80; ++n) {
      const std::size_t size = sequence_size(text, i);
      i += size != 0 ? size : decode_at(text, i).size;
    }
  }
  return n;
}

std::string cp_prefix(std::string_view text, std::size_t n) {
  return cp_slice(text, 0, n);
}

std::string cp_slice(std::string_view text, std::size_t start, std::size_t end) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t k = 0; k < end && i < text.size(); ++k) {
    const char32_t c = decode_next(text, i);
    if (k >= start) append_utf8(out, c);
  }
  return out;
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out += decode_next(text, i);
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

bool is_py_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string py_strip(std::string_view text) { return strip_where(text, true, true, is_py_space); }
std::string py_lstrip(std::string_view text) { return strip_where(text, true, false, is_py_space); }
std::string py_rstrip(std::string_view text) { return strip_where(text, false, true, is_py_space); }

std::string py_strip_chars(std::string_view text, std::string_view chars) {
  return strip_chars(text, chars, true, true);
}
std::string py_lstrip_chars(std::string_view text, std::string_view chars) {
  return strip_chars(text, chars, true, false);
}
std::string py_rstrip_chars(std::string_view text, std::string_view chars) {
  return strip_chars(text, chars, false, true);
}

std::vector<std::string> py_split(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decode_next(text, i);
    if (is_py_space(c)) {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      append_utf8(word, c);
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

std::vector<std::string> splitlines(std::string_view text, bool keepends) {
  return on_valid_utf8(text, [&](std::string_view s) {
    std::vector<std::string> out;
    split_lines_into(s, keepends, out);
    return out;
  });
}

std::vector<std::string_view> splitlines_view(std::string_view text, bool keepends) {
  std::vector<std::string_view> out;
  split_lines_into(text, keepends, out);
  return out;
}

void LineWalk::iterator::find_end_by_scan() {
  const LineEnd line = find_line_end(text_, start_);
  end_ = line.end;
  next_ = line.end + line.break_length;
}

std::size_t LineWalk::size() const {
  std::size_t count = 0;
  for (std::size_t start = 0; start < text_.size(); ++count) {
    const LineEnd line = find_line_end(text_, start);
    start = line.end + line.break_length;
  }
  return count;
}

ValidUtf8::ValidUtf8(std::string_view text) : view_(text) {
  if (is_valid_utf8(text)) return;
  repaired_ = repaired(text);
  view_ = repaired_;
}

std::string py_lower(std::string_view text) {
  return on_valid_utf8(text, [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t ascii_end = skip_ascii(s, i);
      append_ascii_lower(out, s.substr(i, ascii_end - i));
      // A run of other code points; those that stay as they are (most of
      // them, such as ideographs) are copied in one piece.
      std::size_t kept = i = ascii_end;
      while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) {
        const Decoded d = decode_at(s, i);
        // Full lower-casing differs from the one-to-one mapping only for
        // U+0130 (which becomes "i" and U+0307) and for the capital sigma
        // (which depends on its neighbours).
        const char32_t lower = d.cp == 0x130   ? U'i'
                               : d.cp == 0x3A3 ? lower_sigma(s, i, d.size)
                                               : static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp)));
        if (lower != d.cp) {
          out.append(s, kept, i - kept);
          append_utf8(out, lower);
          if (d.cp == 0x130) append_utf8(out, 0x307);
          kept = i + d.size;
        }
        i += d.size;
      }
      out.append(s, kept, i - kept);
    }
    return out;
  });
}

bool is_py_printable(char32_t c) {
  if (c > 0x10FFFF) return false;
  switch (host_char_type(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == U' ';
    default:
      return true;
  }
}

std::optional<double> parse_py_float(std::string_view text) {
  const std::optional<std::string> s = number_text(text);
  if (!s) return std::nullopt;

  bool negative = false;
  std::string_view body(*s);
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) {
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }

  // An underscore must stand between two digits; then it is dropped.
  std::string number;
  for (std::size_t k = 0; k < body.size(); ++k) {
    if (body[k] != '_') {
      number += body[k];
      continue;
    }
    const bool digit_before = k > 0 && body[k - 1] >= '0' && body[k - 1] <= '9';
    const bool digit_after = k + 1 < body.size() && body[k + 1] >= '0' && body[k + 1] <= '9';
    if (!digit_before || !digit_after) return std::nullopt;
  }
  if (!is_decimal_number(number)) return std::nullopt;

  double value = 0.0;
  const char* first = number.data();
  const char* last = first + number.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return sign * out_of_range_value(number);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return sign * value;
}

std::optional<long long> parse_py_int(std::string_view text) {
  const std::optional<std::string> s = number_text(text);
  if (!s) return std::nullopt;
  std::string_view body(*s);
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  unsigned long long magnitude = 0;
  bool too_large = false;
  for (std::size_t k = 0; k < body.size(); ++k) {
    const char c = body[k];
    // An underscore must stand between two digits.
    if (c == '_' && k > 0 && k + 1 < body.size() && is_digit(body[k + 1])) continue;
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / 10) too_large = true;
    magnitude = magnitude * 10 + digit;
  }
  const auto limit = static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + (negative ? 1 : 0);
  if (too_large || magnitude > limit) throw std::overflow_error("Python int too large to convert to C long");
  return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

}  // namespace support
