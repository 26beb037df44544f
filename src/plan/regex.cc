#include "plan/regex.h"

#include <re2/re2.h>
#include <unicode/uset.h>

#include <cstdio>

#include "base/error.h"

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

struct UnicodeClasses {
  // Items to splice inside a bracket; outside brackets each is wrapped as "[...]".
  std::string space, not_space, word, not_word;
};

const UnicodeClasses& unicode_classes() {
  static const UnicodeClasses classes = [] {
    const char16_t* space = u"[:White_Space:]";
    const char16_t* word = u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
    return UnicodeClasses{class_items(space, false), class_items(space, true), class_items(word, false),
                          class_items(word, true)};
  }();
  return classes;
}

// RE2 splits its budget: two thirds to the forward program (which keeps what it does not use for its DFA
// caches) and one third to the reverse program. We size the budget so that the forward share is the program
// limit plus the cache limit.
constexpr int64_t kRe2MaxMem = static_cast<int64_t>((kRegexSizeLimit + kRegexCacheLimit) * 3 / 2);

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
  const UnicodeClasses& classes = unicode_classes();
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  size_t pos = 0;
  while (pos < pattern.size()) {
    const char c = pattern[pos];
    if (c == '\\' && pos + 1 < pattern.size()) {
      const char escaped = pattern[pos + 1];
      if (escaped == 'Q') {
        // \Q...\E is literal text: copied through unchanged, \E included.
        const size_t end = pattern.find("\\E", pos + 2);
        const size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(pos, stop - pos));
        pos = stop;
        continue;
      }
      const std::string* items = nullptr;
      bool negated = false;
      switch (escaped) {
        case 'd': out += "\\p{Nd}"; pos += 2; continue;
        case 'D': out += "\\P{Nd}"; pos += 2; continue;
        case 's': items = &classes.space; break;
        case 'S': items = in_class ? &classes.not_space : &classes.space; negated = !in_class; break;
        case 'w': items = &classes.word; break;
        case 'W': items = in_class ? &classes.not_word : &classes.word; negated = !in_class; break;
        default: break;
      }
      if (items != nullptr) {
        if (in_class) {
          out += *items;
        } else {
          out += negated ? "[^" : "[";
          out += *items;
          out += "]";
        }
      } else {
        out.append(pattern.substr(pos, 2));
      }
      pos += 2;
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out.push_back(c);
      ++pos;
      // A `]` straight after `[` or `[^` is a literal member, not the end of the class.
      if (pos < pattern.size() && pattern[pos] == '^') out.push_back(pattern[pos++]);
      if (pos < pattern.size() && pattern[pos] == ']') out.push_back(pattern[pos++]);
      continue;
    }
    if (in_class && c == '[' && pos + 1 < pattern.size() && pattern[pos + 1] == ':') {
      // A POSIX class such as [:alpha:] is copied whole.
      const size_t end = pattern.find(":]", pos + 2);
      const size_t stop = end == std::string_view::npos ? pos + 1 : end + 2;
      out.append(pattern.substr(pos, stop - pos));
      pos = stop;
      continue;
    }
    if (in_class && c == ']') in_class = false;
    out.push_back(c);
    ++pos;
  }
  return out;
}

std::shared_ptr<const CompiledRegex> compile_regex(std::string_view pattern) {
  const RE2::Options options = regex_options();
  const re2::StringPiece written(pattern.data(), pattern.size());
  // The pattern as written decides syntax errors, so their text shows the user's pattern.
  auto re2 = std::make_unique<RE2>(written, options);
  if (!re2->ok()) throw_compile_error(*re2);
  const std::string rewritten = unicode_class_pattern(pattern);
  if (rewritten != pattern) {
    re2 = std::make_unique<RE2>(re2::StringPiece(rewritten), options);
    if (!re2->ok()) throw_compile_error(*re2);
  }
  return std::make_shared<const CompiledRegex>(std::move(re2));
}

}  // namespace qv
