/*
 * Checks the JSON parser from outside: the values it builds, the exact text and position of its
 * errors, its two treatments of repeated names, and its nesting limit. The tests lean on
 * parse_error, which turns a parse into a string, so that success (an empty string) and refusal
 * can be compared in one table column. The final test swaps the written tables for a directory of
 * files, whose name prefixes carry the expected outcome.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "test_vectors.h"

namespace qv {
namespace {

// The display text of the error that parsing `text` throws, or "" when it parses.
std::string parse_error(std::string_view text, JsonRepeats repeats = JsonRepeats::KeepLast) {
  try {
    parse_json(text, repeats);
  } catch (const EngineError& error) {
    // These checks are non-fatal, so the message is still returned and compared after a wrong
    // variant or code. An exception of another type is not caught here and fails the calling test.
    EXPECT_EQ(error.variant(), ErrorVariant::Json);
    EXPECT_EQ(error.code(), ErrorCode::ContractInvalidJson);
    return error_message(error);
  }
  return "";
}

TEST(JsonReader, SyntaxMessagesWithPositions) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trxe", "expected ident at line 1 column 3"},
      {"[nul1]", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "lone leading surrogate in hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\u12\"", "unexpected end of hex escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      // A number that the first pass ends where a longer one could go on: the rest is trailing.
      {"12345678901234567890+12345678901234567890", "trailing characters at line 1 column 21"},
      {"1e5e", "trailing characters at line 1 column 4"},
      {"-0-", "trailing characters at line 1 column 3"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      // Strings must be valid UTF-8: stray continuation, overlong, encoded surrogate, above U+10FFFF, truncated.
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xe0\x80\xaf\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xe2\x82(\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc3", "EOF while parsing a string at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.expected);
  }
}

// Leading surrogates run from D800 to DBFF and trailing ones from DC00 to DFFF, so D7FF and E000
// are ordinary characters next to the range. A pair decodes as 0x10000 + (lead - 0xD800) * 0x400 +
// (trail - 0xDC00): D800 DC00 gives U+10000, and DBFF DFFF gives U+10FFFF, the highest code point.
TEST(JsonReader, SurrogateEscapesAtTheEdgesOfTheirRanges) {
  struct Case {
    const char* text;
    std::string decoded;  // the string's bytes, or the refusal
  };
  const Case cases[] = {
      {"\"\\uD7FF\"", "\xed\x9f\xbf"},
      {"\"\\uE000\"", "\xee\x80\x80"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\uDFFF\"", "invalid unicode code point at line 1 column 7"},
      {"\"\\uDBFF\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\uD800\\uDC00\"", "\xf0\x90\x80\x80"},
      {"\"\\uDBFF\\uDFFF\"", "\xf4\x8f\xbf\xbf"},
      {"\"\\uD800\\uDBFF\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uE000\"", "lone leading surrogate in hex escape at line 1 column 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = parse_error(c.text);
    // The text is parsed a second time for its value, and just when the first parse succeeded;
    // otherwise as_string would be lost to the exception.
    EXPECT_EQ(error.empty() ? parse_json(c.text).as_string() : error, c.decoded);
  }
}

TEST(JsonReader, KeepsNumbersAsWrittenAndTheLastDuplicate) {
  // The numbers include 2^64, one more than a uint64_t holds, and 1e400, beyond the range of a
  // double. Converting them while parsing would lose them, and would also lose the spelling of -0,
  // 1E3 and 1.50e-7.
  JsonValue value = parse_json(
      " {\"b\": [1, -0, 1E3, 1.50e-7, 18446744073709551616, 1e400],\r\n"
      "  \"a\": \"x\\u00e9\\ud83d\\ude00\\n\\\"\\/\xc3\xa9\", \"a\": {\"z\": null, \"\": [true, false, {}]}} ");
  JsonValue::Array numbers;
  for (const char* text : {"1", "-0", "1E3", "1.50e-7", "18446744073709551616", "1e400"}) {
    numbers.push_back(JsonValue::number_text(text));
  }
  // The expected object gets "a" once, with the later value; the string under the first "a" must
  // leave no trace.
  JsonValue expected = JsonValue::object();
  expected.set("b", JsonValue::array(numbers));
  JsonValue inner = JsonValue::object();
  inner.set("z", JsonValue::null());
  inner.set("", JsonValue::array({JsonValue::boolean(true), JsonValue::boolean(false), JsonValue::object()}));
  expected.set("a", inner);
  EXPECT_EQ(value, expected);

  JsonValue text = parse_json("\"x\\u00e9\\ud83d\\ude00\\n\\\"\\/\\b\\f\\r\\t\\\\\xc3\xa9\\u0000\"");
  // The length is given because the expected text ends in a NUL byte, where construction from a
  // plain C string would stop. The 18 bytes count two for each é and four for the emoji.
  EXPECT_EQ(text.as_string(), std::string("x\xc3\xa9\xf0\x9f\x98\x80\n\"/\b\f\r\t\\\xc3\xa9\0", 18));
}

TEST(JsonReader, RepeatedNamesRefusedWhenTheDocumentMustHaveOneReading) {
  struct Case {
    std::string text;
    std::string refused;  // the Refuse reading's error ("" when it parses); KeepLast parses every one
  };
  const Case cases[] = {
      {"{\"a\":1,\"b\":2}", ""},
      {"[{\"a\":1},{\"a\":2}]", ""},  // one name in two objects
      {"{\"a\":{\"a\":1}}", ""},
      {"{\"a\":1,\"a\":1}", "duplicate field `a` at line 1 column 10"},
      {"{\"a\":1,\"b\":2,\"a\" :3}", "duplicate field `a` at line 1 column 17"},  // placed before the colon
      {"{\"a\":1,\"\\u0061\":2}", "duplicate field `a` at line 1 column 15"},     // names compared decoded
      {"[1,{\"x\":[{\"b\":{},\n\"b\":[]}]}]", "duplicate field `b` at line 2 column 3"},
      // The first repeat in the text is refused, whatever object closes first.
      {"{\"a\":1,\"a\":2,\"o\":{\"b\":1,\"b\":2}}", "duplicate field `a` at line 1 column 10"},
      {"{\"o\":{\"b\":1,\"b\":2},\"a\":1,\"a\":2}", "duplicate field `b` at line 1 column 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The default reading must accept the same text, which shows that the refusal comes from the
    // Refuse argument alone.
    EXPECT_EQ(parse_error(c.text), "");
    EXPECT_EQ(parse_error(c.text, JsonRepeats::Refuse), c.refused);
  }
  EXPECT_EQ(parse_json("{\"a\":1,\"a\":2}").find("a")->number_text(), "2");
  // The whole value is read first: a syntax fault after the repeat is the one reported.
  EXPECT_EQ(parse_error("{\"a\":1,\"a\":2,]", JsonRepeats::Refuse), "key must be a string at line 1 column 14");
}

// Depth 127 is the deepest accepted, for arrays and objects alike, and the error is placed at the
// bracket or brace that opens level 128.
TEST(JsonReader, NestingLimit) {
  auto nested_arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto nested_objects = [](size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  EXPECT_EQ(parse_error(nested_arrays(127)), "");
  EXPECT_EQ(parse_error(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(nested_objects(127)), "");
  // One level of `{"a":` takes five bytes, so the 128th brace stands at column 127 * 5 + 1 = 636.
  EXPECT_EQ(parse_error(nested_objects(128)), "recursion limit exceeded at line 1 column 636");
  // A huge nesting is refused at the same place, without deep native recursion.
  EXPECT_EQ(parse_error(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");

  JsonValue value = parse_json(nested_arrays(127));
  // The outermost array counts as 1, and the walk adds one for each step into a first element
  // until it meets the empty innermost array.
  size_t depth = 1;
  for (const JsonValue* v = &value; !v->as_array().empty(); v = &v->as_array()[0]) ++depth;
  EXPECT_EQ(depth, 127u);
}

// Files starting with y_ must parse and those starting with n_ must be refused. Files with other
// prefixes have no expected outcome here, but still run through parse_error, which checks that a
// refusal carries the JSON variant and code.
TEST(JsonReader, ConformanceSuite) {
  QV_VECTORS_OR_SKIP(dir, "json-test-suite/test_parsing");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(name);
    ++files;
    const std::string text = test::read_file_bytes(entry.path());
    const std::string error = parse_error(text);
    if (name.rfind("y_", 0) == 0) {
      EXPECT_EQ(error, "");
    } else if (name.rfind("n_", 0) == 0) {
      EXPECT_NE(error, "");
    }
  }
  // Without this floor, an empty or half-filled directory would pass with little or nothing
  // checked.
  EXPECT_GT(files, 300u);
}

}  // namespace
}  // namespace qv
