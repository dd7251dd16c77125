// Text helpers with the host's Unicode rules. Texts are UTF-8 in and out;
// lengths, cuts and classes work on code points, never bytes.
//
// Invalid UTF-8 policy: every function reads an invalid byte sequence as
// U+FFFD REPLACEMENT CHARACTER, one per maximal ill-formed subpart (the
// Unicode recommendation, which is also what the host's
// bytes.decode("utf-8", "replace") does). Encoded surrogates and values above
// U+10FFFF are ill-formed. Outputs are always valid UTF-8 (a replaced
// sequence comes out as the three bytes of U+FFFD). Nothing here throws on
// any input except std::bad_alloc.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Number of code points in `text`.
std::size_t cp_len(std::string_view text);

// The first `n` code points of `text` (all of it if it is shorter).
std::string cp_prefix(std::string_view text, std::size_t n);

// Code points [start, end) of `text`, clamped to its length like the host's
// text[start:end]; empty when start >= end.
std::string cp_slice(std::string_view text, std::size_t start, std::size_t end);

// Decodes UTF-8 to code points / encodes code points as UTF-8. to_utf8
// writes U+FFFD for a surrogate or a value above U+10FFFF.
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);

// The host's white space: U+0009..000D, U+001C..001F, U+0020, U+0085,
// U+00A0, U+1680, U+2000..200A, U+2028, U+2029, U+202F, U+205F, U+3000.
// (U+200B ZERO WIDTH SPACE is not white space.)
bool is_py_space(char32_t c);

// text.strip() / lstrip() / rstrip(): removes white space (is_py_space) from
// both ends / the start / the end.
std::string py_strip(std::string_view text);
std::string py_lstrip(std::string_view text);
std::string py_rstrip(std::string_view text);

// text.strip(chars) and its l/r variants: removes the code points of
// `chars` (a set; order and repeats do not matter) from the ends.
std::string py_strip_chars(std::string_view text, std::string_view chars);
std::string py_lstrip_chars(std::string_view text, std::string_view chars);
std::string py_rstrip_chars(std::string_view text, std::string_view chars);

// text.split(): the runs of non-white-space, in order; no empty items
// (an all-white text gives an empty list).
std::vector<std::string> py_split(std::string_view text);

// text.splitlines(keepends): splits at LF, CR, CR LF (one break), U+000B,
// U+000C, U+001C, U+001D, U+001E, U+0085, U+2028, U+2029 (U+001F is not a
// break). A final break opens no empty line; an empty text gives no lines.
// With keepends each line keeps its break.
std::vector<std::string> splitlines(std::string_view text, bool keepends = false);

// The same lines as views into `text`, which must outlive them.
// REQUIRES: `text` is well-formed UTF-8 (for instance a ValidUtf8 view), so
// that no line needs repair.
std::vector<std::string_view> splitlines_view(std::string_view text, bool keepends = false);

// Where the line that starts at text[start] ends: the position of its
// break and the break's length (text.size() and 0 for a last line without
// one); the breaks are those of splitlines. Reads no further than the
// break, and any bytes will do: a break is the same bytes in any text.
struct LineEnd {
  std::size_t end;
  std::size_t break_length;
};
LineEnd find_line_end(std::string_view text, std::size_t start);

// The same lines as views into `text`, each found when an iteration reaches
// it: no list is made, so that a long text read in order a few times costs
// no memory per line. size() counts them (one walk over the text).
// REQUIRES: as for splitlines_view; `text` outlives the walk.
class LineWalk {
 public:
  using value_type = std::string_view;

  class iterator {
   public:
    using value_type = std::string_view;
    iterator() = default;
    std::string_view operator*() const { return text_.substr(start_, (keepends_ ? next_ : end_) - start_); }
    iterator& operator++() {
      start_ = next_;
      find_end();
      return *this;
    }
    bool operator==(const iterator& other) const { return start_ == other.start_; }

   private:
    friend class LineWalk;
    iterator(std::string_view text, bool keepends, std::size_t start)
        : text_(text), keepends_(keepends), start_(start) {
      find_end();
    }
    // Sets the end of the line at start_ (before its break) and the start
    // of the next one; an empty line (a lone line feed, common) at once.
    void find_end() {
      if (start_ < text_.size() && text_[start_] == '\n') {
        end_ = start_;
        next_ = start_ + 1;
      } else {
        find_end_by_scan();
      }
    }
    void find_end_by_scan();

    std::string_view text_;
    bool keepends_ = false;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t next_ = 0;
  };

  LineWalk(std::string_view text, bool keepends) : text_(text), keepends_(keepends) {}
  iterator begin() const { return iterator(text_, keepends_, 0); }
  iterator end() const { return iterator(text_, keepends_, text_.size()); }
  std::size_t size() const;

 private:
  std::string_view text_;
  bool keepends_;
};

// A text as well-formed UTF-8, every ill-formed sequence read as U+FFFD (the
// text that the functions here work on): a view of the text itself when it
// is well-formed, else of a repaired copy that this object keeps. Neither
// copied nor moved, so that the view stays valid while the object lives.
class ValidUtf8 {
 public:
  explicit ValidUtf8(std::string_view text);
  ValidUtf8(const ValidUtf8&) = delete;
  ValidUtf8& operator=(const ValidUtf8&) = delete;

  std::string_view view() const { return view_; }

 private:
  std::string repaired_;
  std::string_view view_;
};

// text.lower(): full Unicode lower-casing, ICU root locale (no language
// rules), e.g. "İ" -> "i̇" (i + U+0307), KELVIN SIGN -> "k", and a final
// capital sigma -> "ς".
std::string py_lower(std::string_view text);

// The host's str.isprintable() for one code point: false for the general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp and for Zs other than U+0020 (and
// for values above U+10FFFF); true otherwise. Uses ICU's character data as
// of the host's Unicode version (14.0): what later versions assigned counts
// as unassigned (Cn), e.g. U+0CF3.
bool is_py_printable(char32_t c);

// The host's float(text): leading and trailing white space removed (as
// is_py_space, but not U+001C..U+001F: "\x1c1" is no number), then an
// optional sign and either a decimal number (digits with an optional
// fraction and an optional exponent, e.g. "1", "1.", ".5", "2.5e-3"), or
// "inf", "infinity" or "nan" in any case. Digits may be any Unicode decimal
// digits of the host's Unicode version (as the host allows), and single
// underscores may stand between two digits ("1_000.5"). Too large a
// magnitude gives an infinity, too small a zero, as in the host. Anything
// else gives nullopt. Locale-independent.
std::optional<double> parse_py_float(std::string_view text);

// The host's int(text) in base 10: white space around removed as by
// parse_py_float, an optional sign, then decimal digits (any Unicode decimal
// digits, "٣" is 3) with single underscores between two digits ("1_000").
// nullopt where the host raises ValueError ("", "1.5", "0x10", "1__0").
// Throws std::overflow_error("Python int too large to convert to C long")
// for a well-formed number outside the 64-bit range.
std::optional<long long> parse_py_int(std::string_view text);

}  // namespace support
