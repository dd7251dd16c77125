// Regex over PCRE2 (8-bit code units, UTF-8): compile options, the match
// loop shared by finditer/sub/split, and the host's replacement templates.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "support/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>

#include "support/text.hpp"

namespace support {

struct Regex::Code {
  pcre2_code* code = nullptr;
  uint32_t capture_count = 0;

  Code() = default;
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  ~Code() { pcre2_code_free(code); }
};

namespace {

// JIT stack per thread: PCRE2's default is 32 KiB on the machine stack, small
// enough that ordinary patterns on long texts could fail where the host's
// engine succeeds.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// The match context of the calling thread, with its JIT stack. Created on
// first use; a thread that never matches never pays for it.
class ThreadMatchContext {
 public:
  ThreadMatchContext() {
    context_ = pcre2_match_context_create(nullptr);
    stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (context_ != nullptr && stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ThreadMatchContext(const ThreadMatchContext&) = delete;
  ThreadMatchContext& operator=(const ThreadMatchContext&) = delete;
  ~ThreadMatchContext() {
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(context_);
  }
  pcre2_match_context* get() const { return context_; }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

pcre2_match_context* thread_match_context() {
  thread_local ThreadMatchContext context;
  return context.get();
}

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// The subject as matched: the caller's text when it is valid UTF-8, the
// repaired copy (U+FFFD per invalid sequence) otherwise.
using Subject = ValidUtf8;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The host's white space (PY_SPACE without its brackets) and its complement
// over the code space, as the items of a class.
constexpr std::string_view kSpaceItems = PY_SPACE.substr(1, PY_SPACE.size() - 2);
constexpr std::string_view kNonSpaceItems =
    "\\x{0}-\\x{8}\\x{E}-\\x{1B}\\x{21}-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}"
    "\\x{200B}-\\x{2027}\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A pattern as the host writes it, in PCRE2's syntax: \s and \S become the
// host's white-space set and its complement (inside a class too), \Z the
// very end of the text (PCRE2's \z; PCRE2's \Z also matches before a final
// LF), \uXXXX and \UXXXXXXXX the character they name. Everything else is
// left as written, where the two syntaxes agree. `origin` receives, for each
// byte written, the offset of the pattern byte it came from.
std::string translate_pattern(std::string_view pattern, std::vector<size_t>& origin) {
  std::string out;
  auto emit = [&](std::string_view text, size_t from) {
    out += text;
    origin.insert(origin.end(), text.size(), from);
  };
  bool in_class = false;
  size_t class_first = 0;  // where a ']' is still a member, not the end
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[i + 1];
      const size_t hex_digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      size_t named = 0;
      bool hex_ok = hex_digits > 0 && pattern.size() - (i + 2) >= hex_digits;
      for (size_t k = 0; hex_ok && k < hex_digits; ++k) {
        const char h = pattern[i + 2 + k];
        hex_ok = is_hex(h);
        named = named * 16 + static_cast<size_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      if (e == 's' || e == 'S') {
        const std::string_view items = e == 's' ? kSpaceItems : kNonSpaceItems;
        if (in_class) {
          emit(items, i);
        } else {
          emit(e == 's' ? "[" : "[^", i);
          emit(kSpaceItems, i);
          emit("]", i);
        }
        i += 2;
      } else if (e == 'Z' && !in_class) {
        emit("\\z", i);
        i += 2;
      } else if (hex_ok && named <= 0x10FFFF) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\x{%zX}", named);
        emit(buf, i);
        i += 2 + hex_digits;
      } else {
        emit(pattern.substr(i, 2), i);
        i += 2;
      }
      continue;
    }
    emit(pattern.substr(i, 1), i);
    ++i;
    if (!in_class && c == '[') {
      in_class = true;
      if (i < pattern.size() && pattern[i] == '^') {
        emit("^", i);
        ++i;
      }
      class_first = i;
    } else if (in_class && c == ']' && i - 1 != class_first) {
      in_class = false;
    }
  }
  return out;
}

// Clamps pos to the text and rejects a position inside a character.
size_t checked_pos(std::string_view text, size_t pos) {
  if (pos >= text.size()) return text.size();
  if (is_continuation(text[pos])) {
    throw RegexError("position " + std::to_string(pos) + " is inside a character");
  }
  return pos;
}

class MatchData {
 public:
  explicit MatchData(const pcre2_code* code) : data_(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  ~MatchData() { pcre2_match_data_free(data_); }
  pcre2_match_data* get() const { return data_; }
  const PCRE2_SIZE* ovector() const { return pcre2_get_ovector_pointer(data_); }

 private:
  pcre2_match_data* data_;
};

// One match attempt. True on a match, false on none; every other outcome
// (match, depth, heap or JIT-stack limit, ...) raises RegexError.
bool run(const Regex::Code& code, std::string_view subject, size_t pos, uint32_t options,
         const MatchData& data) {
  const auto* start = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code.code, start, subject.size(), pos, options | PCRE2_NO_UTF_CHECK, data.get(),
                       thread_match_context());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The interpreter keeps its backtracking state on the heap and goes much
    // further; it still stops at the match and heap limits.
    rc = pcre2_match(code.code, start, subject.size(), pos, options | PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, data.get(),
                     thread_match_context());
  }
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  throw RegexError("regex match failed: " + pcre2_message(rc));
}

}  // namespace

// Built from the match data of a successful run (friend of Match).
class MatchBuilder {
 public:
  static Match build(const Regex::Code& code, std::string_view subject, const MatchData& data) {
    Match m;
    const PCRE2_SIZE* ov = data.ovector();
    const size_t groups = static_cast<size_t>(code.capture_count) + 1;
    m.spans_.reserve(groups);
    m.texts_.reserve(groups);
    for (size_t g = 0; g < groups; ++g) {
      const PCRE2_SIZE s = ov[2 * g];
      const PCRE2_SIZE e = ov[2 * g + 1];
      if (s == PCRE2_UNSET) {
        m.spans_.push_back({std::string::npos, std::string::npos});
        m.texts_.emplace_back();
      } else {
        m.spans_.push_back({s, e});
        m.texts_.emplace_back(e > s ? subject.substr(s, e - s) : std::string_view{});
      }
    }
    return m;
  }
};

namespace {

// Calls fn(match data) for each match of the host's finditer scan: resume at
// the end of the previous match; after an empty match, no empty match at the
// same place (the engine then moves on by whole characters). Stops after
// `limit` matches when limit > 0.
template <class Fn>
void scan(const Regex::Code& code, std::string_view subject, size_t limit, Fn&& fn) {
  MatchData data(code.code);
  size_t pos = 0;
  bool must_advance = false;
  for (size_t n = 0; limit == 0 || n < limit; ++n) {
    if (!run(code, subject, pos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0, data)) break;
    const PCRE2_SIZE* ov = data.ovector();
    const size_t s = ov[0];
    const size_t e = ov[1];
    fn(data);
    // A match that ends where the scan stood (possible only with \K) must
    // not stall the loop.
    if (e <= pos && must_advance) {
      if (pos >= subject.size()) break;
      ++pos;
      while (pos < subject.size() && is_continuation(subject[pos])) ++pos;
      must_advance = false;
      continue;
    }
    must_advance = (s >= e);
    pos = std::max(pos, e);
  }
}

// The host's replacement template, parsed once per sub() call.
using TemplatePart = std::variant<std::string, uint32_t>;  // literal or group number

void append_code_point(std::string& out, char32_t c) {
  out += to_utf8(std::u32string_view(&c, 1));
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

std::vector<TemplatePart> parse_template(std::string_view repl, const Regex::Code& code) {
  std::vector<TemplatePart> parts;
  std::string literal;
  auto add_group = [&](uint32_t index) {
    if (index > code.capture_count) throw RegexError("invalid group reference " + std::to_string(index));
    if (!literal.empty()) parts.emplace_back(std::move(literal));
    literal.clear();
    parts.emplace_back(index);
  };
  size_t i = 0;
  while (i < repl.size()) {
    const char c = repl[i];
    if (c != '\\') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 >= repl.size()) throw RegexError("bad escape (end of pattern)");
    const char e = repl[i + 1];
    i += 2;
    if (e == 'g') {
      if (i >= repl.size() || repl[i] != '<') throw RegexError("missing <");
      const size_t close = repl.find('>', i + 1);
      if (close == std::string_view::npos) throw RegexError("missing >, unterminated name");
      const std::string name(repl.substr(i + 1, close - i - 1));
      i = close + 1;
      if (name.empty()) throw RegexError("missing group name");
      bool digits = true;
      for (char d : name) digits = digits && is_digit(d);
      if (digits) {
        if (name.size() > 9) throw RegexError("invalid group reference " + name);
        add_group(static_cast<uint32_t>(std::stoul(name)));
      } else {
        const int n = pcre2_substring_number_from_name(code.code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
        if (n < 0) throw RegexError("unknown group name '" + name + "'");
        add_group(static_cast<uint32_t>(n));
      }
    } else if (e == '0') {
      // \0, \0N, \0NN: an octal escape of at most three digits in all.
      unsigned value = 0;
      for (int k = 0; k < 2 && i < repl.size() && is_octal(repl[i]); ++k) value = value * 8 + (repl[i++] - '0');
      append_code_point(literal, static_cast<char32_t>(value & 0xFF));
    } else if (is_digit(e)) {
      // \N or \NN is a group; three octal digits \NNN are a character.
      if (i < repl.size() && is_digit(repl[i])) {
        const char d2 = repl[i++];
        if (is_octal(e) && is_octal(d2) && i < repl.size() && is_octal(repl[i])) {
          const unsigned value = (e - '0') * 64 + (d2 - '0') * 8 + (repl[i++] - '0');
          if (value > 0377) throw RegexError("octal escape value outside of range 0-0o377");
          append_code_point(literal, static_cast<char32_t>(value));
        } else {
          add_group(static_cast<uint32_t>((e - '0') * 10 + (d2 - '0')));
        }
      } else {
        add_group(static_cast<uint32_t>(e - '0'));
      }
    } else {
      switch (e) {
        case 'a': literal += '\a'; break;
        case 'b': literal += '\b'; break;
        case 'f': literal += '\f'; break;
        case 'n': literal += '\n'; break;
        case 'r': literal += '\r'; break;
        case 't': literal += '\t'; break;
        case 'v': literal += '\v'; break;
        case '\\': literal += '\\'; break;
        default:
          if (is_ascii_letter(e)) throw RegexError(std::string("bad escape \\") + e);
          // Any other escaped character stays as written, backslash included.
          literal += '\\';
          literal += e;
      }
    }
  }
  if (!literal.empty()) parts.emplace_back(std::move(literal));
  return parts;
}

}  // namespace

void Match::check(int n) const {
  if (n < 0 || static_cast<size_t>(n) >= spans_.size()) throw std::out_of_range("no such group");
}

std::string Match::group(int n) const {
  check(n);
  return texts_[static_cast<size_t>(n)];
}

bool Match::matched(int n) const {
  check(n);
  return spans_[static_cast<size_t>(n)].start != std::string::npos;
}

size_t Match::start(int n) const {
  check(n);
  return spans_[static_cast<size_t>(n)].start;
}

size_t Match::end(int n) const {
  check(n);
  return spans_[static_cast<size_t>(n)].end;
}

Regex::Regex(std::string_view pattern, int flags) : pattern_(pattern), flags_(flags) {
  if ((flags & ~(IGNORECASE | MULTILINE | DOTALL)) != 0) {
    throw RegexError("unknown regex flags " + std::to_string(flags));
  }
  // ALT_CIRCUMFLEX: in multi-line mode `^` also matches after a final LF, as
  // the host's does (PCRE2 by default does not).
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_CIRCUMFLEX;
  if ((flags & IGNORECASE) != 0) options |= PCRE2_CASELESS;
  if ((flags & MULTILINE) != 0) options |= PCRE2_MULTILINE;
  if ((flags & DOTALL) != 0) options |= PCRE2_DOTALL;

  // LF is the only line break, whatever newline default PCRE2 was built with.
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) throw std::bad_alloc();
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  std::vector<size_t> origin;
  const std::string translated = translate_pattern(pattern, origin);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options,
                                       &error, &offset, context);
  pcre2_compile_context_free(context);
  if (compiled == nullptr) {
    // The offset is told in the pattern as given.
    const size_t at = offset < origin.size() ? origin[offset] : pattern.size();
    throw RegexError("bad regex pattern at offset " + std::to_string(at) + ": " + pcre2_message(error) + " in \"" +
                     pattern_ + "\"");
  }
  auto code = std::make_shared<Code>();
  code->code = compiled;
  // Without JIT (unsupported machine, no executable memory) the interpreter
  // gives the same results, only slower.
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &code->capture_count);
  code_ = std::move(code);
}

std::optional<Match> Regex::search(std::string_view text, size_t pos) const {
  const Subject subject(text);
  const size_t start = checked_pos(subject.view(), pos);
  MatchData data(code_->code);
  if (!run(*code_, subject.view(), start, 0, data)) return std::nullopt;
  return MatchBuilder::build(*code_, subject.view(), data);
}

std::optional<Match> Regex::match(std::string_view text, size_t pos) const {
  const Subject subject(text);
  const size_t start = checked_pos(subject.view(), pos);
  MatchData data(code_->code);
  if (!run(*code_, subject.view(), start, PCRE2_ANCHORED, data)) return std::nullopt;
  return MatchBuilder::build(*code_, subject.view(), data);
}

std::optional<Match> Regex::fullmatch(std::string_view text) const {
  const Subject subject(text);
  MatchData data(code_->code);
  if (!run(*code_, subject.view(), 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, data)) return std::nullopt;
  return MatchBuilder::build(*code_, subject.view(), data);
}

std::vector<Match> Regex::finditer(std::string_view text) const {
  const Subject subject(text);
  std::vector<Match> out;
  scan(*code_, subject.view(), 0,
       [&](const MatchData& data) { out.push_back(MatchBuilder::build(*code_, subject.view(), data)); });
  return out;
}

std::string Regex::sub(std::string_view repl, std::string_view text, size_t count) const {
  const std::vector<TemplatePart> parts = parse_template(repl, *code_);
  const Subject subject(text);
  const std::string_view s = subject.view();
  std::string out;
  size_t last = 0;
  scan(*code_, s, count, [&](const MatchData& data) {
    const PCRE2_SIZE* ov = data.ovector();
    if (ov[0] > last) out.append(s.substr(last, ov[0] - last));
    for (const TemplatePart& part : parts) {
      if (const auto* lit = std::get_if<std::string>(&part)) {
        out += *lit;
      } else {
        const uint32_t g = std::get<uint32_t>(part);
        const PCRE2_SIZE gs = ov[2 * g];
        const PCRE2_SIZE ge = ov[2 * g + 1];
        if (gs != PCRE2_UNSET && ge > gs) out.append(s.substr(gs, ge - gs));
      }
    }
    last = std::max<size_t>(last, ov[1]);
  });
  out.append(s.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view text, size_t maxsplit) const {
  const Subject subject(text);
  const std::string_view s = subject.view();
  std::vector<std::string> out;
  size_t last = 0;
  scan(*code_, s, maxsplit, [&](const MatchData& data) {
    const PCRE2_SIZE* ov = data.ovector();
    out.emplace_back(ov[0] > last ? s.substr(last, ov[0] - last) : std::string_view{});
    for (uint32_t g = 1; g <= code_->capture_count; ++g) {
      const PCRE2_SIZE gs = ov[2 * g];
      const PCRE2_SIZE ge = ov[2 * g + 1];
      out.emplace_back(gs != PCRE2_UNSET && ge > gs ? s.substr(gs, ge - gs) : std::string_view{});
    }
    last = std::max<size_t>(last, ov[1]);
  });
  out.emplace_back(s.substr(last));
  return out;
}

}  // namespace support
