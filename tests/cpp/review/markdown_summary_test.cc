#include "review/markdown_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "review/review_test_util.h"

namespace qv {
namespace {

TEST(ReviewMarkdown, EscapeMarkdown) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"  a\n\tb  c\xC2\xA0\xE3\x80\x80" "d\xE2\x80\xA8 ", "a b c d"},
      {"it's", "it&\\#x27;s"},
      {"a > b < c & d", "a &gt; b &lt; c &amp; d"},
      {"!#()*+[\\]_`{|}~", "\\!\\#\\(\\)\\*\\+\\[\\\\\\]\\_\\`\\{\\|\\}\\~"},
      {"my_col (x)", "my\\_col \\(x\\)"},
      {"a-b.c;d:e", "a-b.c;d:e"},
      {"\xE2\x80\x8B" "zero-width", "\xE2\x80\x8B" "zero-width"},  // U+200B is not white space
      {"", ""},
      {" \n ", ""},
      // The cut comes before the backslashes, so the mark's parentheses are escaped.
      {repeat("x", 1001), repeat("x", 1000) + "\xE2\x80\xA6 \\(see JSON\\)"},
      // White space collapses before the cut counts.
      {repeat("y ", 499) + "   z", repeat("y ", 499) + "z"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_markdown(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace qv
