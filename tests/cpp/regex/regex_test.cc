#include "regex/regex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "error_text.h"
#include "regex/perl_classes.h"
#include "text/unicode.h"

namespace qv {
namespace {

TEST(Regex, PerlClassesAreUnicodeAware) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"^\\d+$", "\u0661\u0662\u0663", true},      // Arabic-Indic digits
      {"^\\d$", "\uff17", true},                   // fullwidth seven
      {"^\\D$", "\u0661", false},
      {"^\\D$", "x", true},
      {"^[\\d]+$", "12\u0967", true},              // inside brackets too (Devanagari one)
      {"^[^\\d]$", "\u0661", false},
      {"^[\\D]$", "\u0661", false},
      {"^\\s$", "\u00a0", true},
      {"^\\s$", "\u3000", true},
      {"^\\s$", "\u200b", false},                  // zero width space is not White_Space
      {"^\\S$", "\u2028", false},
      {"^[a\\s]+$", "a\u2003a", true},
      {"^[\\S]$", "\u00a0", false},
      {"^[\\S]$", "x", true},
      {"^\\w+$", "\u00e9t\u00e9_\u0416\u4e2d1", true},
      {"^\\w$", "\u0301", true},                   // a combining mark
      {"^\\w$", "\u24b6", true},                   // circled A: Alphabetic though not a letter
      {"^\\w$", "-", false},
      {"^\\W$", "\u00e9", false},
      {"^[\\W]$", "\u00e9", false},
      {"^[\\W]$", "-", true},
      {"^[^\\w]$", "\u00e9", false},
      {"\\\\d", "\\d", true},                      // an escaped backslash followed by d
      {"\\\\d", "5", false},
      {"\\Q\\d\\E", "\\d", true},                  // quoted text stays literal
      {"^[]\\d]+$", "]5", true},                   // `]` first in a class is a member
      {"^[[:digit:]\\s]+$", "1 2", true},
      {"^[[:digit:]]$", "\u0661", false},          // POSIX classes stay ASCII
      {"colou?r", "the colour red", true},         // unanchored search
      {"Abc", "abc", false},                       // case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(compile_regex(c.pattern)->search(c.text), c.matches);
  }
}

TEST(Regex, SyntaxErrorsNameThePatternAsWritten) {
  const std::optional<EngineError> error = test::error_of([] { (void)compile_regex("[\\d"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->variant(), ErrorVariant::Regex);
  EXPECT_EQ(error_message(*error), "missing ]: [\\d");
  EXPECT_EQ(error_message(*test::error_of([] { (void)compile_regex("a(b"); })), "missing ): a(b");
}

TEST(Regex, OversizedProgramFailsWithTheSizeLimit) {
  // Each \w is a large Unicode class; repeated it passes the program limit.
  const std::optional<EngineError> error = test::error_of([] { (void)compile_regex("\\w{1000}\\w{1000}\\w{1000}"); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error_message(*error), "Compiled regex exceeds size limit of 10485760 bytes.");
  EXPECT_EQ(error->code(), ErrorCode::ContractInvalidBound);
}

// A pasted class never joins with a `-` that follows it: RE2 reads `[\s-z]` as \s, `-` and `z`.
TEST(Regex, PastedClassesKeepTheirBoundaries) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"^[\\s-\u9fff]$", "\u4e2d", false}, {"^[\\s-\u9fff]$", "-", true}, {"^[\\s-\u9fff]$", "\u3000", true},
      {"^[\\s-z]$", "z", true},            {"^[\\s-z]$", "y", false},     {"^[\\w-]$", "-", true},
      {"^[\\w--/]$", ".", true},           {"^[\\w--/]$", ",", false},    {"^[\\S-a]$", "\u3000", false},
      {"^[\\W-a]$", "b", false},           {"^[\\d-\\s]$", "-", true},    {"^[\\d-\\s]$", "\u2003", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(compile_regex(c.pattern)->search(c.text), c.matches);
  }
}

std::string repeated(const std::string& unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(Regex, NestingPastTheLimitIsRefusedInOurWords) {
  const std::string message = "pattern nests groups, repetitions and classes deeper than the limit of 250";
  struct Case {
    std::string pattern;
    bool accepted;
  };
  const Case cases[] = {
      {repeated("(", 250) + "a" + repeated(")", 250), true},
      {repeated("(", 251) + "a" + repeated(")", 251), false},
      {repeated("(?:", 249) + "[a]" + repeated(")", 249), true},
      {repeated("(?:", 250) + "[a]" + repeated(")", 250), false},
      {repeated("(?:", 125) + "a" + repeated(")*", 125), true},   // a group and a repetition per level
      {repeated("(?:", 126) + "a" + repeated(")*", 126), false},
      {repeated("(", 500000), false},                             // refused before RE2 parses it
      {repeated("\\(", 300) + repeated("[(]", 300), true},         // escaped and bracketed parentheses nest nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 40));
    const std::optional<EngineError> error = test::error_of([&] { (void)compile_regex(c.pattern); });
    EXPECT_EQ(!error.has_value(), c.accepted);
    if (error) {
      EXPECT_EQ(error->variant(), ErrorVariant::Regex);
      EXPECT_EQ(error_message(*error), message);
    }
  }
}

// Counts past RE2's cap of 1000 (alone or multiplied through nesting) match exactly what they say.
TEST(Regex, CountedRepetitionsPastRe2sCap) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"^a{1001}$", repeated("a", 1001), true},
      {"^a{1001}$", repeated("a", 1000), false},
      {"^a{1001}$", repeated("a", 1002), false},
      {"^(a{100}){100}$", repeated("a", 10000), true},
      {"^(a{100}){100}$", repeated("a", 9999), false},
      {"^(?:a{2}){600}$", repeated("a", 1200), true},
      {"^(?:a{2}){600}$", repeated("a", 1201), false},
      {"^a{1001,}$", repeated("a", 5000), true},
      {"^a{1001,}$", repeated("a", 1000), false},
      {"^a{2,1500}$", repeated("a", 1500), true},
      {"^a{2,1500}$", repeated("a", 1501), false},
      {"^a{2,1500}$", "aa", true},
      {"^a{2,1500}$", "a", false},
      {"^a{0,2001}?$", repeated("a", 2001), true},
      {"^a{0,2001}?$", repeated("a", 2002), false},
      {"^(?P<pair>ab){1001}$", repeated("ab", 1001), true},  // a named group copied keeps the name unique
      {"^(?P<pair>ab){1001}$", repeated("ab", 1000), false},
      {"^x\\Qy.\\E{1001}$", "xy" + repeated(".", 1001), true},  // the repetition takes the last quoted character
      {"^x\\Qy.\\E{1001}$", "xy" + repeated("z", 1001), false},
      {"^(?:a|bc){1001}$", repeated("bc", 1000) + "a", true},
      {"^\\d{2000}$", repeated("\u0661", 2000), true},          // expanded and Unicode-aware together
      {"^[\\d-]{1001}$", repeated("-", 1001), true},
      {"^(?:a{1000}){300}$", repeated("a", 300000), true},     // 300000 instructions still fit
      // Expanded inside an expanded operand, captures and names at both levels.
      {"^(?:(a)(?P<n>b){1001}){2}$", repeated("a" + repeated("b", 1001), 2), true},
      {"^(?:(a)(?P<n>b){1001}){2}$", "a" + repeated("b", 1001) + "a" + repeated("b", 1000), false},
      {"^(x(?:ab){1001})y(c)$", "x" + repeated("ab", 1001) + "yc", true},  // within a group that stays
      {"^(x(?:ab){1001})y(c)$", "x" + repeated("ab", 1001) + "y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + std::to_string(c.text.size()) + " bytes");
    EXPECT_EQ(compile_regex(c.pattern)->search(c.text), c.matches);
  }
}

TEST(Regex, RepetitionsStillFailWhenTheProgramIsTooLarge) {
  for (const char* pattern : {"(?:a{1000}){10000}", "((a{1000}){1000}){1000}", "(?:\\w{500}){30}", "[\\w-]{1001}"}) {
    SCOPED_TRACE(pattern);
    const std::optional<EngineError> error = test::error_of([&] { (void)compile_regex(pattern); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error_message(*error), "Compiled regex exceeds size limit of 10485760 bytes.");
  }
  // A reversed range is RE2's refusal, in the user's words, expanded or not.
  EXPECT_EQ(error_message(*test::error_of([] { (void)compile_regex("a{5,3}"); })), "invalid repetition size: {5,3}");
  EXPECT_EQ(error_message(*test::error_of([] { (void)compile_regex("a{1001}b{5,3}"); })),
            "invalid repetition size: {5,3}");
}

// Patterns of millions of items are parsed without a node apiece and keep the outcome they had.
TEST(Regex, LongPatternsKeepTheirOutcome) {
  EXPECT_EQ(error_message(*test::error_of([] { (void)compile_regex(repeated("a", 2000000)); })),
            "Compiled regex exceeds size limit of 10485760 bytes.");
  const std::string unclosed = std::string("(").append(repeated("a*", 500000));
  EXPECT_EQ(error_message(*test::error_of([&] { (void)compile_regex(unclosed); })), "missing ): " + unclosed);
  // Flag groups cost RE2 nothing: the pattern compiles, its Perl class in the Unicode form.
  const auto flags = compile_regex(repeated("(?i)", 250000) + "^\\d$");
  EXPECT_TRUE(flags->search("\u0663"));
  EXPECT_FALSE(flags->search("x"));
}

// Every code point: each Perl class, outside and inside a bracket, matches exactly the pinned set, both when
// RE2's own property classes are used (where they agree with the pinned tables) and when every range is pasted.
TEST(Regex, PerlClassesHoldThePinnedSetsForEveryCodePoint) {
  static const CodePointRange kSurrogates[] = {{0xD800, 0xDFFF}};
  auto scalar = [](std::vector<CodePointRange> ranges) {
    std::vector<CodePointRange> out;
    for (const CodePointRange& range : subtract_ranges(ranges, kSurrogates)) {
      if (!out.empty() && out.back().last == 0xD7FF && range.first == 0xE000) out.back().last = range.last;
      else out.push_back(range);
    }
    return out;
  };
  using GC = GeneralCategory;
  const std::vector<CodePointRange> digits = category_ranges({GC::Nd});
  const std::vector<CodePointRange> word = union_ranges(
      {alphabetic_ranges(), category_ranges({GC::Mn, GC::Mc, GC::Me}), digits, category_ranges({GC::Pc}),
       join_control_ranges()});
  const std::vector<CodePointRange> space(white_space_ranges().begin(), white_space_ranges().end());
  const std::vector<CodePointRange> expected[6] = {digits, complement_ranges(digits), space,
                                                   complement_ranges(space), word, complement_ranges(word)};
  const char* const names[6] = {"\\d", "\\D", "\\s", "\\S", "\\w", "\\W"};
  for (const std::vector<std::string_view>& categories : {re2_categories_in_use(), std::vector<std::string_view>{}}) {
    const PerlClassSpelling spelling = spell_perl_classes(categories);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(std::string(names[i]) + (categories.empty() ? " pasted" : " with RE2's classes"));
      const auto want = scalar(expected[i]);
      auto same = [&](const std::vector<CodePointRange>& got) {
        return std::equal(got.begin(), got.end(), want.begin(), want.end(),
                          [](auto& a, auto& b) { return a.first == b.first && a.last == b.last; });
      };
      EXPECT_TRUE(same(re2_class_ranges(spelling.outside[i])));
      EXPECT_TRUE(same(re2_class_ranges("[" + spelling.in_class[i] + "]")));
    }
  }
}

// Which of RE2's property classes stand in for the pinned sets depends on the RE2 that is linked; the pinned
// version holds either way. With the RE2 of this project's machines (Unicode 15.0 tables) all five agree.
TEST(Regex, PinnedUnicodeVersionHoldsOverRe2sTables) {
  std::string in_use;
  for (std::string_view name : re2_categories_in_use()) in_use += std::string(name) + " ";
  RecordProperty("re2_categories_in_use", in_use);
  std::cout << "RE2 property classes in use: " << (in_use.empty() ? "none (all pasted)" : in_use) << "\n";
  for (std::string_view name : re2_categories_in_use()) {
    EXPECT_TRUE(std::find(std::begin(kRe2Categories), std::end(kRe2Categories), name) != std::end(kRe2Categories));
  }
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"^\\d$", "\xF0\x91\xBD\x90", true},   // U+11F50 KAWI DIGIT ZERO, new in 15.0
      {"^\\d$", "\xF0\x9E\x93\xB0", true},   // U+1E4F0 NAG MUNDARI DIGIT ZERO, new in 15.0
      {"^\\w$", "\xF0\xB1\x8D\x90", true},   // U+31350, CJK Extension H, new in 15.0
      {"^\\w$", "\xF0\xAE\xAF\xB0", false},  // U+2EBF0, CJK Extension I, assigned only in 15.1
      {"^\\W$", "\xF0\xAE\xAF\xB0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(compile_regex(c.pattern)->search(c.text), c.matches);
  }
}

TEST(Regex, SearchedFromSeveralThreads) {
  const auto regex = compile_regex("^[\\w.]+@\\w+\\.\\w{2,}$");
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int thread_idx = 0; thread_idx < 4; ++thread_idx) {
    threads.emplace_back([&, thread_idx] {
      for (int i = 0; i < 2000; ++i) hits[thread_idx] += regex->search(i % 2 ? "j\u00f6rg@b\u00fccher.de" : "nope") ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : hits) EXPECT_EQ(count, 1000);
}

}  // namespace
}  // namespace qv
