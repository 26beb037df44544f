#include "regex/regex.h"

#include <re2/re2.h>

#include "base/error.h"
#include "regex/perl_classes.h"
#include "regex/regex_syntax.h"

namespace qv {
namespace {

// RE2 splits its budget: two thirds to the forward program (which keeps what it does not use for its DFA
// caches) and one third to the reverse program. We size the budget so that the forward share is the program
// limit plus the cache limit.
constexpr int64_t kRe2MaxMem = static_cast<int64_t>((kRegexSizeLimit + kRegexCacheLimit) * 3 / 2);
// RE2 stops compiling the forward program at its share of the budget in 8-byte instructions.
constexpr uint64_t kRe2MaxInstructions = (kRegexSizeLimit + kRegexCacheLimit) / 8;

RE2::Options regex_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_log_errors(false);
  options.set_max_mem(kRe2MaxMem);
  return options;
}

[[noreturn]] void throw_compile_error(const RE2& re2) {
  if (re2.error_code() == RE2::ErrorPatternTooLarge) throw EngineError::regex_too_large(kRegexSizeLimit);
  throw EngineError::regex(re2.error());
}

}  // namespace

CompiledRegex::CompiledRegex(std::unique_ptr<re2::RE2> re2, std::optional<ByteDfa> dfa)
    : re2_(std::move(re2)), dfa_(std::move(dfa)) {}
CompiledRegex::~CompiledRegex() = default;

bool CompiledRegex::search_re2(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re2_);
}

uint64_t CompiledRegex::misses(const std::string_view* texts, int count) const {
  if (dfa_) return dfa_->misses(texts, count);
  uint64_t out = 0;
  for (int k = 0; k < count; ++k) {
    if (!search_re2(texts[k])) out |= uint64_t{1} << k;
  }
  return out;
}

std::shared_ptr<const CompiledRegex> compile_regex(std::string_view pattern) {
  const RegexSyntax syntax(pattern);
  if (syntax.depth() > kRegexNestingLimit) {
    throw EngineError::regex("pattern nests groups, repetitions and classes deeper than the limit of " +
                             std::to_string(kRegexNestingLimit));
  }
  const RE2::Options options = regex_options();
  // The pattern as written decides syntax errors, so their text shows the user's pattern.
  auto re2 = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  bool expanded = false;  // re2 holds the pattern with its repetitions expanded
  if (!re2->ok()) {
    // RE2 caps counted repetitions at 1000; past that the pattern is checked again with them expanded.
    if (re2->error_code() != RE2::ErrorRepeatSize || !syntax.needs_expansion()) throw_compile_error(*re2);
    re2.reset();  // each RE2 goes before the next is built, so that at most one is held
    // RE2 would refuse a program this large only after building all of it; the bound refuses it first.
    if (syntax.min_instructions() > kRe2MaxInstructions) throw EngineError::regex_too_large(kRegexSizeLimit);
    std::string text;
    if (!syntax.rewrite(nullptr, kRegexSizeLimit, text)) throw EngineError::regex_too_large(kRegexSizeLimit);
    re2 = std::make_unique<RE2>(re2::StringPiece(text), options);
    if (!re2->ok()) throw_compile_error(*re2);
    expanded = true;
  }
  // Without Perl classes the rewrite of an expanded pattern is the text re2 already holds.
  if (!expanded || syntax.uses_perl_classes()) {
    std::string rewritten;
    // An expansion past the program limit in text alone cannot compile within it.
    const PerlClassSpelling* classes = syntax.uses_perl_classes() ? &unicode_perl_classes() : nullptr;
    if (!syntax.rewrite(classes, kRegexSizeLimit, rewritten)) throw EngineError::regex_too_large(kRegexSizeLimit);
    if (rewritten != pattern) {
      re2.reset();
      re2 = std::make_unique<RE2>(re2::StringPiece(rewritten), options);
      if (!re2->ok()) throw_compile_error(*re2);
    }
  }
  // Only a pattern RE2 accepted reaches the automaton, which reads it as written.
  return std::make_shared<const CompiledRegex>(std::move(re2), ByteDfa::build(pattern));
}

}  // namespace qv
