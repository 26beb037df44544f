#include "plan/regex.h"

#include <re2/re2.h>
#include <unicode/uset.h>

#include <cstdio>

#include "base/error.h"
#include "plan/regex_syntax.h"

namespace qv {
namespace {

std::string hex_escape(UChar32 code_point) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(code_point));
  return buffer;
}

//! The ranges of an ICU property set as the inside of an RE2 class: "\x{9}-\x{D}\x{20}...".
std::string class_items(const char16_t* icu_pattern, bool complement) {
  UErrorCode status = U_ZERO_ERROR;
  USet* set = uset_openPattern(reinterpret_cast<const UChar*>(icu_pattern), -1, &status);
  if (U_FAILURE(status)) return {};
  if (complement) uset_complement(set);
  uset_removeAllStrings(set);
  std::string items;
  const int32_t ranges = uset_getRangeCount(set);
  for (int32_t range_idx = 0; range_idx < ranges; ++range_idx) {
    UChar32 start = 0, end = 0;
    status = U_ZERO_ERROR;
    uset_getItem(set, range_idx, &start, &end, nullptr, 0, &status);
    items += hex_escape(start);
    if (end != start) items += "-" + hex_escape(end);
  }
  uset_close(set);
  return items;
}

//! \d \s \w and their negations in their Unicode forms (the two property sets come from ICU once per process).
const PerlClassSpelling& unicode_classes() {
  static const PerlClassSpelling classes = [] {
    const char16_t* space = u"[:White_Space:]";
    const char16_t* word = u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
    const std::string s = class_items(space, false), not_s = class_items(space, true);
    const std::string w = class_items(word, false), not_w = class_items(word, true);
    PerlClassSpelling spelling;
    spelling.outside = {"\\p{Nd}", "\\P{Nd}", "[" + s + "]", "[^" + s + "]", "[" + w + "]", "[^" + w + "]"};
    spelling.in_class = {"\\p{Nd}", "\\P{Nd}", s, not_s, w, not_w};
    return spelling;
  }();
  return classes;
}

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

CompiledRegex::CompiledRegex(std::unique_ptr<re2::RE2> re2) : re2_(std::move(re2)) {}
CompiledRegex::~CompiledRegex() = default;

bool CompiledRegex::search(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re2_);
}

std::string unicode_class_pattern(std::string_view pattern) {
  std::string out;
  if (!RegexSyntax(pattern).rewrite(&unicode_classes(), kRegexSizeLimit, out)) {
    throw EngineError::regex_too_large(kRegexSizeLimit);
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
  if (!re2->ok()) {
    // RE2 caps counted repetitions at 1000; past that the pattern is checked again with them expanded.
    if (re2->error_code() != RE2::ErrorRepeatSize || !syntax.needs_expansion()) throw_compile_error(*re2);
    // RE2 would refuse a program this large only after building all of it; the bound refuses it first.
    if (syntax.min_instructions() > kRe2MaxInstructions) throw EngineError::regex_too_large(kRegexSizeLimit);
    std::string expanded;
    if (!syntax.rewrite(nullptr, kRegexSizeLimit, expanded)) throw EngineError::regex_too_large(kRegexSizeLimit);
    re2 = std::make_unique<RE2>(re2::StringPiece(expanded), options);
    if (!re2->ok()) throw_compile_error(*re2);
  }
  std::string rewritten;
  // An expansion past the program limit in text alone cannot compile within it.
  if (!syntax.rewrite(&unicode_classes(), kRegexSizeLimit, rewritten)) {
    throw EngineError::regex_too_large(kRegexSizeLimit);
  }
  if (rewritten != pattern) {
    re2 = std::make_unique<RE2>(re2::StringPiece(rewritten), options);
    if (!re2->ok()) throw_compile_error(*re2);
  }
  return std::make_shared<const CompiledRegex>(std::move(re2));
}

}  // namespace qv
