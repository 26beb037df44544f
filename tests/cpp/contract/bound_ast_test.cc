/*
 * Checks that read_bound_ast turns a JSON value into an optional bound made of a kind and a text.
 * Numbers must keep the spelling they have in the input, strings must keep their content, null
 * must give no bound, and other JSON kinds must be refused with one shared message.
 */
#include "contract/bound_ast.h"

#include <gtest/gtest.h>

#include "contract/reader_test_util.h"

namespace qv {
namespace {

using test::json;
using test::reader_error;

TEST(BoundAst, NumbersKeepTheirTextAsWritten) {
  struct Case {
    const char* input;
    BoundAst::Kind kind;
    const char* text;
  };
  // 18446744073709551616 is one above the uint64 maximum and 1e400 exceeds a double, so a reader
  // that went through either type could not return these texts. The quoted rows differ from the
  // bare ones in kind alone, and blanks inside a string stay.
  const Case cases[] = {
      {"10", BoundAst::Kind::Number, "10"},
      {"10.0", BoundAst::Kind::Number, "10.0"},
      {"1.50", BoundAst::Kind::Number, "1.50"},
      {"1e3", BoundAst::Kind::Number, "1e3"},
      {"-0", BoundAst::Kind::Number, "-0"},
      {"-7", BoundAst::Kind::Number, "-7"},
      {"0.000001", BoundAst::Kind::Number, "0.000001"},
      {"1000000000000000000000", BoundAst::Kind::Number, "1000000000000000000000"},
      {"100000000000000000000", BoundAst::Kind::Number, "100000000000000000000"},
      {"-0.0", BoundAst::Kind::Number, "-0.0"},
      {"1e21", BoundAst::Kind::Number, "1e21"},
      {"18446744073709551615", BoundAst::Kind::Number, "18446744073709551615"},
      {"18446744073709551616", BoundAst::Kind::Number, "18446744073709551616"},
      {"-9223372036854775808", BoundAst::Kind::Number, "-9223372036854775808"},
      {"1e400", BoundAst::Kind::Number, "1e400"},
      {R"("10")", BoundAst::Kind::Text, "10"},
      {R"("18446744073709551616")", BoundAst::Kind::Text, "18446744073709551616"},
      {R"(" 2024-01-01 ")", BoundAst::Kind::Text, " 2024-01-01 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::optional<BoundAst> bound = read_bound_ast(json(c.input));
    // The fatal form stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(bound->kind, c.kind);
    EXPECT_EQ(bound->text, c.text);
  }
}

TEST(BoundAst, NullIsAbsentAndOtherKindsAreRefused) {
  EXPECT_FALSE(read_bound_ast(json("null")).has_value());
  for (const char* input : {"true", "[]", "[1]", "{}"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(reader_error(read_bound_ast, input), "data did not match any variant of untagged enum BoundAst");
  }
}

}  // namespace
}  // namespace qv
