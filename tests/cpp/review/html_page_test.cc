/*
 * Pins the exact text that the JSON writers of the review page append to a caller's string: one
 * writes a quoted string in pure ASCII, the other a parsed tree with its members sorted by name
 * and numbers as spelled.
 */
#include "review/html_page.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"

namespace qv {
namespace {

TEST(ReviewHtml, JsonStringIsAscii) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain / text ~", "\"plain / text ~\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r\x01\x1f", "\"\\b\\t\\n\\f\\r\\u0001\\u001f\""},
      {"\x7f\xC3\xA9\xE2\x82\xAC", "\"\\u007f\\u00e9\\u20ac\""},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
      {std::string("\0", 1), "\"\\u0000\""},
  };
  for (const Case& c : cases) {
    std::string out;
    write_review_json_string(out, c.text);
    EXPECT_EQ(out, c.written) << c.text;
  }
}

TEST(ReviewHtml, IndentedJson) {
  std::string out;
  write_review_json(out, parse_json(R"({"b": [1, {"y": null, "x": [true]}, []], "a": {}, "c": 1e2})"), 0);
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": [\n"
            "        true\n"
            "      ],\n"
            "      \"y\": null\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"c\": 1e2\n"
            "}");
  out.clear();
  // At depth 2 the item sits at (2 + 1) * 2 = 6 spaces and the closing bracket at 4. The opening
  // bracket gets no indent, since the caller has already placed it.
  write_review_json(out, parse_json("[false]"), 2);
  EXPECT_EQ(out, "[\n      false\n    ]");
}

}  // namespace
}  // namespace qv
