// CompiledRegex: a column rule's `pattern`, compiled once and searched (unanchored) for every value.
//
// Patterns are compiled by RE2 in UTF-8 mode, case-sensitive, with no anchors added. Before RE2 sees it a
// pattern is measured and respelled by RegexSyntax (regex_syntax.h): nesting past 250 levels is refused;
// counted repetitions that RE2 would refuse (counts past 1000, alone or multiplied through nesting) are
// expanded into forms it accepts; \d, \s, \w and their negations, inside and outside brackets, take their
// Unicode forms of the pinned Unicode tables (perl_classes.h): \d the decimal digits, \s White_Space, \w
// Alphabetic, marks, decimal digits, connector punctuation and the joiners. The word boundary
// \b has no Unicode form in RE2 and stays ASCII. The pattern is checked as written first, so a syntax error
// names the user's own text.
//
// The compiled program may take 10485760 bytes; a larger one fails with EngineError::regex_too_large, any
// other refusal with EngineError::regex carrying RE2's own text (or ours, for the nesting limit). A
// Small ASCII patterns are also compiled to a ByteDfa (byte_dfa.h), which then answers every search with RE2's
// answer at a fraction of the cost of a call into RE2. A
// CompiledRegex is immutable and may be searched from several threads at once; it is not copyable (it owns
// the RE2 object): hold it through the shared_ptr that compile_regex returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "regex/byte_dfa.h"

namespace re2 {
class RE2;
}

namespace qv {

//! The compiled-program size limit, in bytes (10 MiB).
inline constexpr uint64_t kRegexSizeLimit = 10485760;
//! The lazy-DFA cache that the search may use on top of the program, in bytes (2 MiB).
inline constexpr uint64_t kRegexCacheLimit = 2097152;

class CompiledRegex {
 public:
  CompiledRegex(std::unique_ptr<re2::RE2> re2, std::optional<ByteDfa> dfa);
  ~CompiledRegex();
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;

  //! True when the pattern matches somewhere in `text` (UTF-8).
  bool search(std::string_view text) const { return dfa_ ? dfa_->search(text) : search_re2(text); }

  //! Bit k set when the pattern matches nowhere in texts[k], for `count` (<= 64) texts.
  uint64_t misses(const std::string_view* texts, int count) const;

  //! The same search by RE2 alone.
  bool search_re2(std::string_view text) const;

  //! True when searches take the byte automaton.
  bool has_byte_dfa() const { return dfa_.has_value(); }

 private:
  std::unique_ptr<re2::RE2> re2_;
  std::optional<ByteDfa> dfa_;
};

//! Compiles `pattern` as described above; throws EngineError (Regex variant) on refusal.
std::shared_ptr<const CompiledRegex> compile_regex(std::string_view pattern);

}  // namespace qv
