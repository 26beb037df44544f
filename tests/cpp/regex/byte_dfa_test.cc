#include "regex/byte_dfa.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "regex/regex.h"

namespace qv {
namespace {

// The byte automaton must give RE2's answer: every comparison below is against RE2 itself (search_re2).
void expect_same_as_re2(const std::string& pattern, const std::vector<std::string>& texts) {
  const auto regex = compile_regex(pattern);
  ASSERT_TRUE(regex->has_byte_dfa()) << pattern;
  for (const std::string& text : texts) {
    ASSERT_EQ(regex->search(text), regex->search_re2(text)) << "pattern " << pattern << " text \"" << text << "\"";
  }
}

TEST(ByteDfa, TakesSmallAsciiPatternsAndLeavesTheRestToRe2) {
  const char* taken[] = {
      "^[A-Z]{2}-[0-9]+$", "abc", "", "a|", "(|a)", "()", "(?:ab|cd)*?e", "x{0}", "x{3,}", "x{2,5}?", "^$",
      "\\A\\z", "[]a]", "[-a]", "[a-]", "[a-b-c]", "[--/]", "[\\]\\-]", "\\.\\\\\\$", "\\x41\\x{5a}\\x00",
      "\\n\\t\\r\\f\\v\\a", "a^b", "$a", "(?:^)*", "(a*)+", "x{500}",
  };
  for (const char* pattern : taken) EXPECT_TRUE(compile_regex(pattern)->has_byte_dfa()) << pattern;
  // `.`, negation, Perl, POSIX and Unicode classes, flags, named groups, word boundaries, quoting, any byte,
  // non-ASCII text, braces read as literals, counts RE2 refuses, and automata past the state bound.
  const char* left[] = {
      ".",           "[^a]",     "\\d",       "[\\w]",      "[[:alpha:]]", "\\pL",      "(?i)a",
      "(?P<n>a)",    "\\b",      "\\Qa\\E",   "\\C",        "\u00e9",      "[\u00e9]",  "\\x{e9}",
      "a{,2}",       "a{",       "a}",        "]",          "a{01}",       "a{1001}",   "(a|b)*a(a|b){12}",
  };
  for (const char* pattern : left) EXPECT_FALSE(compile_regex(pattern)->has_byte_dfa()) << pattern;
}

TEST(ByteDfa, MatchesRe2OnNearMissesOfTheCodePattern) {
  expect_same_as_re2("^[A-Z]{2}-[0-9]+$",
                     {"AB-1", "ZZ-0123456789", "", "AB-", "AB1", "A-1", "ABC-1", "ab-1", "AB-1\n", "\nAB-1", "AB-1x",
                      "xAB-1", "AB--1", "AB-1-2", "\xc3\x80" "B-1", "AB-\xd9\xa1", "AB-1\xff", std::string("AB-1\0", 5),
                      "AB-1 ", "[B-1", "@B-1", "AB-:", "AB-/"});
}

// Random patterns of the taken forms against random texts of bytes that the patterns name, and of bytes they
// never name (non-ASCII, invalid UTF-8, NUL, newline).
class RandomPattern {
 public:
  explicit RandomPattern(uint32_t seed) : rng_(seed) {}

  std::string pattern(int depth = 0) {
    std::string out;
    const int items = pick(3) + 1;
    for (int k = 0; k < items; ++k) out += item(depth);
    if (depth < 3 && pick(6) == 0) out += "|" + pattern(depth + 1);
    return out;
  }

  std::string text() {
    static const std::vector<std::string> bytes = {
        "a", "b", "c", "A", "Z", "9", "0", "-", ".", "]", "/", "\\", "\n", " ", "$", "^",
        "\xc3\xa9", "\xff", "\x80", std::string(1, '\0'), "ab", "AB-1",
    };
    std::string out;
    const int length = pick(9);
    for (int k = 0; k < length; ++k) out += bytes[pick(static_cast<int>(bytes.size()))];
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string item(int depth) {
    static const char* atoms[] = {
        "a", "b", "A", "Z", "9", "-", "\\.", "\\-", "\\\\", "\\]", "\\n", "\\x41", "\\x{2d}", "\\x00", "[a-c]",
        "[-a]", "[a-]", "[]a]", "[A-Z0-9]", "[\\-.]", "[a-b-c]", "[--/]", "^", "$", "\\A", "\\z", "()", " ",
    };
    static const char* repeats[] = {"", "", "", "*", "+", "?", "{2}", "{1,3}", "{0,}", "{0}", "*?", "+?", "??",
                                    "{0,2}?"};
    std::string atom;
    if (depth < 3 && pick(4) == 0) {
      atom = (pick(2) ? "(" : "(?:") + pattern(depth + 1) + ")";
    } else {
      atom = atoms[pick(static_cast<int>(std::size(atoms)))];
    }
    return atom + repeats[pick(static_cast<int>(std::size(repeats)))];
  }

  std::mt19937 rng_;
};

TEST(ByteDfa, MatchesRe2OnRandomPatternsAndTexts) {
  RandomPattern random(20261215);
  int taken = 0, tried = 0, matches = 0, searches = 0, bytewise = 0;
  for (int p = 0; p < 3000; ++p) {
    const std::string pattern = random.pattern();
    std::shared_ptr<const CompiledRegex> regex;
    try {
      regex = compile_regex(pattern);
    } catch (const std::exception&) {
      continue;  // RE2 refuses a few stacked forms, such as ^** from ^* and *
    }
    ++tried;
    if (!regex->has_byte_dfa()) continue;
    ++taken;
    bytewise += ByteDfa::build(pattern)->bytewise();
    const std::optional<ByteDfa> by_class = ByteDfa::build(pattern, false);
    ASSERT_TRUE(by_class && !by_class->bytewise()) << pattern;
    std::vector<std::string> texts;
    std::vector<std::string_view> views;
    for (int t = 0; t < 61; ++t) texts.push_back(random.text());
    for (const std::string& text : texts) views.push_back(text);
    uint64_t expected_misses = 0;
    for (int t = 0; t < 61; ++t) {
      const bool ours = regex->search(texts[t]);
      ASSERT_EQ(ours, regex->search_re2(texts[t])) << "pattern " << pattern << " text \"" << texts[t] << "\"";
      ASSERT_EQ(by_class->search(texts[t]), ours) << "pattern " << pattern << " text \"" << texts[t] << "\"";
      expected_misses |= uint64_t{!ours} << t;
      matches += ours;
      ++searches;
    }
    // The block form walks four texts at a time and the odd one alone.
    ASSERT_EQ(regex->misses(views.data(), 61), expected_misses) << "pattern " << pattern;
    ASSERT_EQ(by_class->misses(views.data(), 61), expected_misses) << "pattern " << pattern;
  }
  // The comparison means something only if most patterns take the automaton and both answers are common.
  EXPECT_GT(taken, tried * 9 / 10);
  // Both forms of the rows are walked: 256 moves a state (most of these small automata) and, built so for
  // every pattern above, one move per byte class.
  EXPECT_GT(bytewise, taken / 2);
  EXPECT_GT(matches, searches / 10);
  EXPECT_LT(matches, searches * 9 / 10);
}

TEST(ByteDfa, LongTextsSettleEarlyAndStillAgree) {
  const std::string long_miss(100000, 'a');
  const std::string long_hit = long_miss + "b";
  for (const char* pattern : {"^a+$", "^b", "b", "a{3}b$", "(?:a|b)*c", "^(?:a*)*$"}) {
    const auto regex = compile_regex(pattern);
    ASSERT_TRUE(regex->has_byte_dfa()) << pattern;
    EXPECT_EQ(regex->search(long_miss), regex->search_re2(long_miss)) << pattern;
    EXPECT_EQ(regex->search(long_hit), regex->search_re2(long_hit)) << pattern;
  }
}

}  // namespace
}  // namespace qv
