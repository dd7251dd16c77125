// Regular expressions with the host's matching rules, over PCRE2.
//
// A Regex is compiled once, in its constructor, so a pattern can be a
// namespace-scope `const` object built when its library loads. Patterns are
// written as the host writes them: where the host's syntax and PCRE2's
// differ, the host's is translated when compiling (`\s` and `\S` are the
// host's white-space set, PY_SPACE, and its complement, inside a class too;
// `\Z` is the very end of the text; `\uXXXX` and `\UXXXXXXXX` name a
// character); the rest is read as PCRE2 reads it, which agrees with the host
// on the common syntax. They always run in UTF mode with Unicode properties
// (UCP): `\w` is letters and digits of any script plus `_`, `\b` and
// case-insensitive matching follow it, `.` excludes only LF, and LF is the
// only line break (`^`, `$` in MULTILINE; there `^` also matches after a
// final LF, as in the host).
// Case-insensitive matching uses Unicode case folding (ſ ~ s, KELVIN SIGN ~ k,
// ß ~ ẞ, ς ~ σ); unlike the host, i/I do not match İ (U+0130) or ı (U+0131),
// and U+FB05 does not match U+FB06.
//
// Subjects are UTF-8. A subject that is not valid UTF-8 is repaired first:
// each invalid sequence becomes U+FFFD, as support/text.hpp decodes it. Every
// offset (positions passed in, start()/end() of a Match) is a BYTE offset into
// the subject as matched, i.e. the repaired text when a repair took place;
// for valid UTF-8 that is the caller's text itself.
//
// Errors: a bad pattern, a match that exceeds PCRE2's match, depth or heap
// limits (a match that outgrows the JIT stack is run again by the
// interpreter first), a bad replacement template and a position inside a
// character raise RegexError. Regex objects are immutable after construction
// and safe to use from several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The host's `\s` (Python str.isspace) as an explicit PCRE2 class: U+0009..000D,
// U+001C..001F, space, U+0085, U+00A0, U+1680, U+2000..200A, U+2028, U+2029,
// U+202F, U+205F, U+3000. Not U+180E, not U+200B. A pattern's `\s` reads as
// this class.
inline constexpr std::string_view PY_SPACE =
    "[\\t-\\r\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}"
    "\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

// A bad pattern, an exceeded match limit, a bad replacement template, or a
// position that is not at a character boundary. what() says which.
class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One successful match: group 0 is the whole match, groups 1.. the captures.
// The texts are copied out of the subject, so a Match outlives it.
class Match {
 public:
  // The text of group n; "" when the group did not take part in the match.
  // Throws std::out_of_range ("no such group") when n is not a group number.
  std::string group(int n = 0) const;
  // Whether group n took part in the match. Throws std::out_of_range as group().
  bool matched(int n) const;
  // Byte offsets of group n in the subject (see the file comment);
  // std::string::npos when the group did not take part. Throws as group().
  size_t start(int n = 0) const;
  size_t end(int n = 0) const;
  // Number of capture groups of the pattern (group 0 not counted).
  int group_count() const { return static_cast<int>(texts_.size()) - 1; }

 private:
  friend class MatchBuilder;  // fills a Match from the engine's results
  struct Span {
    size_t start;
    size_t end;
  };
  void check(int n) const;
  std::vector<Span> spans_;
  std::vector<std::string> texts_;
};

class Regex {
 public:
  enum Flags { NONE = 0, IGNORECASE = 1, MULTILINE = 2, DOTALL = 4 };

  // Compiles the pattern (translated as the file comment says; UTF, UCP, LF
  // newlines, JIT when the machine allows it, the interpreter otherwise).
  // Throws RegexError for a bad pattern (its offset counted in the pattern
  // as given) or unknown flag bits.
  explicit Regex(std::string_view pattern, int flags = NONE);
  // Copies share the compiled program. (No move operations: a moved-from
  // Regex would be unusable, so a "move" copies.)
  Regex(const Regex&) = default;
  Regex& operator=(const Regex&) = default;

  // The first match starting at or after byte offset pos (clamped to the
  // text's end). Lookbehind, `^` and `\b` still see the text before pos.
  std::optional<Match> search(std::string_view text, size_t pos = 0) const;
  // A match that starts exactly at byte offset pos.
  std::optional<Match> match(std::string_view text, size_t pos = 0) const;
  // A match that covers the whole text (backtracking into alternatives to
  // reach the end, as the host's fullmatch does).
  std::optional<Match> fullmatch(std::string_view text) const;

  // Every non-overlapping match, left to right. Each search resumes at the end
  // of the previous match; after an empty match the next match may not be
  // empty at that same place (so the scan advances by a character). An empty
  // match may follow a non-empty one directly, as in the host's re.
  std::vector<Match> finditer(std::string_view text) const;

  // The text with the first `count` matches (all when 0) replaced, matches
  // found as by finditer. The replacement uses the host's template syntax:
  // `\1`..`\99` and `\g<n>` / `\g<name>` insert a group ("" when it did not
  // take part), `\0`, `\NNN` are octal escapes, `\n \t \r \f \v \a \b \\` the
  // usual characters; an unknown ASCII-letter escape or a reference to a
  // missing group raises RegexError. Inserted group texts are not re-read.
  std::string sub(std::string_view repl, std::string_view text, size_t count = 0) const;

  // The pieces of the text between matches (found as by finditer), at most
  // `maxsplit` splits (all when 0). The texts of the capture groups of each
  // match are put between the pieces ("" for a group that did not take part).
  std::vector<std::string> split(std::string_view text, size_t maxsplit = 0) const;

  // The pattern text and flags as given.
  const std::string& pattern() const { return pattern_; }
  int flags() const { return flags_; }

  struct Code;  // the compiled program (PCRE2 stays out of this header)

 private:
  std::string pattern_;
  int flags_;
  std::shared_ptr<const Code> code_;
};

}  // namespace support
