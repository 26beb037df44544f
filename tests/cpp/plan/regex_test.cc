#include "plan/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "plan_test_util.h"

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
