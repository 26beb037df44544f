// ByteDfa: the unanchored search of a small ASCII pattern as one deterministic automaton over bytes, built once
// when the plan is compiled, so that a value costs a table step per byte instead of a call into RE2.
//
// Only patterns whose every item is plain ASCII are taken: literals, escaped punctuation, \a \f \n \r \t \v,
// \xHH and \x{H...} below 0x80, bracket classes of such characters and ranges (not negated, no POSIX classes),
// groups (capturing or (?:...)), alternation, one repetition operator per item (* + ? {n} {n,} {n,m}, greedy or
// lazy, counts up to 1000) and the text anchors ^ $ \A \z. Anything else (., negated or Perl classes, flags,
// word boundaries, Unicode in the pattern, a `{` or `}` read as a literal, ...) is left to RE2, as is a pattern
// whose automaton passes the state bound.
//
// The pattern is one that RE2 has already accepted. RE2 reads it in UTF-8 mode with one-line anchors, and its
// unanchored search may start at any byte; an ASCII item never matches a byte of 0x80 or above, so reading the
// text as bytes gives RE2's answer on every input, valid UTF-8 or not.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

class ByteDfa {
 public:
  //! The automaton for `pattern`, or nothing when the pattern is outside the forms above or too large. A small
  //! automaton gets rows of 256 moves (see bytewise()) unless `bytewise_rows` is false, which tests use to walk
  //! the rows by byte class at any size.
  static std::optional<ByteDfa> build(std::string_view pattern, bool bytewise_rows = true);

  //! True when the pattern matches somewhere in `text`.
  bool search(std::string_view text) const { return finish(start_, text); }

  //! Bit k set when the pattern matches nowhere in texts[k], for `count` (<= 64) texts. Four texts are walked
  //! at a time, so that their table loads overlap.
  uint64_t misses(const std::string_view* texts, int count) const;

  //! The number of states, the two settled ones (matched, never matching) included.
  uint32_t state_count() const { return static_cast<uint32_t>(end_accepts_.size()); }

  //! True when every byte is its own class (an automaton small enough for rows of 256 moves), so that the block
  //! walk indexes the rows by the bytes themselves.
  bool bytewise() const { return bytewise_; }

 private:
  ByteDfa() = default;

  // Whether the search, in `state` before `text`, matches.
  bool finish(uint32_t state, std::string_view text) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (state >= settled_) return state == matched_;
    for (size_t i = 0; i < text.size(); ++i) {
      state = next_[state + byte_class_[bytes[i]]];
      if (state >= settled_) return state == matched_;
    }
    return end_accepts_[state >> shift_] != 0;
  }

  template <bool Bytewise>
  uint64_t walk(const std::string_view* texts, int count) const;

  friend struct ByteDfaBuilder;

  // States are numbered by their row offsets in next_ (state << shift_); the open states come first, then the
  // state that never matches, then matched_.
  std::array<uint8_t, 256> byte_class_{};
  std::vector<uint32_t> next_;
  std::vector<uint8_t> end_accepts_;  //!< by state: the pattern matches when the text ends here
  uint32_t shift_ = 0;
  uint32_t start_ = 0;
  uint32_t settled_ = 0;
  uint32_t matched_ = 0;
  bool bytewise_ = false;  //!< byte_class_ is the identity
};

}  // namespace qv
