// RegexSyntax: a light parse of a pattern in RE2's syntax, enough to measure its nesting, to expand the counted
// repetitions that RE2 refuses and to respell the Perl classes \d \s \w \D \S \W, without changing what the
// pattern matches.
//
// Only structure is parsed: groups, bracket classes, escapes, \Q...\E, alternation and repetition operators.
// Anything malformed is kept as written so that RE2, which sees the pattern next, reports it in its own words.
//
// Nesting: groups, repetitions and bracket classes count one level each, as one depth (`((a))` is 2, `(a*)+` is
// 4, `[a]` is 1); escapes and literals count nothing.
//
// Counted repetitions: RE2 refuses a count above 1000 and any nesting of counted repetitions whose counts (the
// maximum, or the minimum when unbounded) multiply past 1000. Such a repetition X{n,m} is written instead as a
// run of copies of X in chunks that RE2 accepts: X{n} as (?:X){k}(?:X){k}..., X{n,} with a trailing (?:X)*,
// and up to m - n further optional copies as (?:X){0,k}... (X{0,a}X{0,b} is X{0,a+b}). Capture groups inside
// a copied X lose their capture (the search never reads captures, and names must stay unique).
//
// Memory: the parse keeps a frame per open group and nothing per item (a tree of the items held 130 bytes per
// byte of a 10 MB pattern, RE2 itself 8 to 96 by shape), so that beside RE2 a pattern costs what its nesting
// does, and a bit per byte when it has repetitions to expand. The rewrite parses the pattern again as it writes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

//! The deepest nesting a pattern may have.
inline constexpr int kRegexNestingLimit = 250;

//! How the six Perl classes are spelled for RE2, in the order d, D, s, S, w, W.
struct PerlClassSpelling {
  std::array<std::string, 6> outside;   //!< a whole class, e.g. "\\p{Nd}" or "[\\x{9}-\\x{D}...]"
  std::array<std::string, 6> in_class;  //!< items to place inside a bracket, e.g. "\\p{Nd}" or "\\x{9}-\\x{D}..."
};

class RegexSyntax {
 public:
  //! Parses `pattern`, which must outlive the object; stops early once the nesting passes kRegexNestingLimit
  //! (depth() then says so).
  explicit RegexSyntax(std::string_view pattern);

  //! The nesting depth, or a value above kRegexNestingLimit when the parse stopped there.
  int depth() const { return depth_; }

  //! True when some counted repetition must be expanded for RE2 to accept it.
  bool needs_expansion() const { return !expanded_operands_.empty(); }

  //! True when the pattern holds one of the six Perl classes, inside or outside a bracket.
  bool uses_perl_classes() const { return uses_perl_classes_; }

  //! A lower bound on the instructions RE2 compiles the pattern to (each character, class or escape that
  //! consumes text is at least one; counted repetitions multiply), saturating far above any size limit.
  uint64_t min_instructions() const { return min_instructions_; }

  //! The pattern with refused repetitions expanded and, when `classes` is given, the Perl classes respelled.
  //! Returns false (and leaves `out` unspecified) when the expansion would pass `max_size` bytes. Only for a
  //! pattern within the nesting limit.
  bool rewrite(const PerlClassSpelling* classes, size_t max_size, std::string& out) const;

 private:
  std::string_view pattern_;
  int depth_ = 0;
  bool uses_perl_classes_ = false;
  uint64_t min_instructions_ = 0;
  //! A bit per byte of the pattern, set where the operand of a repetition to expand starts; empty when none is.
  std::vector<uint64_t> expanded_operands_;
};

}  // namespace qv
