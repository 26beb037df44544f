#include "text/debug_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(DebugQuote, Table) {
  const Case cases[] = {
      {"", "\"\""},
      {"plain name", "\"plain name\""},
      {"it's", "\"it's\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("nul\0end", 7), "\"nul\\0end\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},                  // NEL, a C1 control
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},           // precomposed letter kept
      {"e\xcc\x81", "\"e\\u{301}\""},               // combining acute accent
      {"\xce\xbc\xc2\xb5", "\"\xce\xbc\xc2\xb5\""}, // Greek mu and micro sign kept
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}, // emoji kept
      {"a\xc2\xa0" "b", "\"a\\u{a0}b\""},           // no-break space
      {"\xe3\x80\x80", "\"\\u{3000}\""},            // ideographic space
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u{2028}\\u{2029}\""},
      {"\xe2\x80\x8b", "\"\\u{200b}\""},            // zero-width space (format)
      {"\xef\xbb\xbf", "\"\\u{feff}\""},            // BOM (format)
      {"\xe2\x80\x8d", "\"\\u{200d}\""},            // ZWJ: format and grapheme-extending
      {"\xee\x80\x80", "\"\\u{e000}\""},            // private use
      {"\xf4\x8f\xbf\xbf", "\"\\u{10ffff}\""},      // noncharacter, unassigned
      {"\xcd\xb8", "\"\\u{378}\""},                 // unassigned in the Greek block
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},         // a real replacement character is printable
      {"\xe2\x80\x8c", "\"\\u{200c}\""},            // ZWNJ
      {"\xf0\x9f\x8f\xbb", "\"\xf0\x9f\x8f\xbb\""}, // skin tone modifier: a symbol, not extending
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(debug_quoted(c.input), c.expected);
  }
}

TEST(DebugQuote, MalformedBytesShowOneReplacementEach) {
  const Case cases[] = {
      {"a\xff" "b", "\"a\\u{fffd}b\""},
      {"\xc3", "\"\\u{fffd}\""},                          // truncated sequence
      {"\xc0\xaf", "\"\\u{fffd}\\u{fffd}\""},              // overlong slash
      {"\xed\xa0\x80", "\"\\u{fffd}\\u{fffd}\\u{fffd}\""}, // encoded surrogate
      {"\xe2\x82" "x", "\"\\u{fffd}\\u{fffd}x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(debug_quoted(c.input), c.expected);
  }
}

TEST(DebugQuote, AppendsToExistingText) {
  std::string out = "name ";
  append_debug_quoted(out, "x");
  EXPECT_EQ(out, "name \"x\"");
}

}  // namespace
}  // namespace qv
