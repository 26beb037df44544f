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
  //! Parses `pattern`; stops early once the nesting passes kRegexNestingLimit (depth() then says so).
  explicit RegexSyntax(std::string_view pattern);

  //! The nesting depth, or a value above kRegexNestingLimit when the parse stopped there.
  int depth() const { return depth_; }

  //! True when some counted repetition must be expanded for RE2 to accept it.
  bool needs_expansion() const;

  //! True when the pattern holds one of the six Perl classes, inside or outside a bracket.
  bool uses_perl_classes() const { return uses_perl_classes_; }

  //! A lower bound on the instructions RE2 compiles the pattern to (each character, class or escape that
  //! consumes text is at least one; counted repetitions multiply), saturating far above any size limit.
  uint64_t min_instructions() const { return nodes_[root_].instructions; }

  //! The pattern with refused repetitions expanded and, when `classes` is given, the Perl classes respelled.
  //! Returns false (and leaves `out` unspecified) when the expansion would pass `max_size` bytes.
  bool rewrite(const PerlClassSpelling* classes, size_t max_size, std::string& out) const;

 private:
  enum class Kind : uint8_t { Text, Perl, Class, Group, Repeat };
  struct Node {
    Kind kind = Kind::Text;
    bool atom = true;                //!< Text: a repetition may apply to it
    bool captures = false;           //!< Group: a capturing group
    bool lazy = false;               //!< Repeat
    bool counted = false;            //!< Repeat: the {n,m} form
    bool closed = true;              //!< Group: its `)` was found
    char perl = 0;                   //!< Perl: d D s S w W
    std::string_view text;           //!< Text: verbatim; Class: the bracket; Group: its opening; Repeat: operator
    uint32_t min = 0, max = 0;       //!< Repeat counts; max is kUnbounded for {n,}
    uint64_t weight = 1;             //!< product of nested counts along the heaviest chain, as RE2 checks it
    uint64_t instructions = 0;       //!< lower bound on RE2's instructions for the node
    int depth = 0;
    std::vector<uint32_t> children;  //!< Group: contents in order; Repeat: the repeated node
  };
  static constexpr uint32_t kUnbounded = UINT32_MAX;

  struct Emitter;

  uint32_t add(Node node);
  void parse(std::string_view pattern);

  std::vector<Node> nodes_;
  uint32_t root_ = 0;
  int depth_ = 0;
  bool needs_expansion_ = false;
  bool uses_perl_classes_ = false;
};

}  // namespace qv
