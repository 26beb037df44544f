/*
 * Checks how JSON becomes a TypeAst, which is either a primitive type or a parameterized one
 * (decimal128 or timestamp), and how a TypeAst is printed. read_type_ast accepts both kinds but
 * answers each refusal with the same text. The two narrower readers, one per kind, are tested for
 * the detailed messages that the combined reader leaves out.
 */
#include "contract/type_ast.h"

#include <gtest/gtest.h>

#include "contract/reader_test_util.h"

namespace qv {
namespace {

using test::ErrorCase;
using test::expect_reader_errors;
using test::json;
using test::reader_error;

// Must keep the order used in the message, because the comparison covers the whole string.
constexpr const char* kPrimitiveList =
    "one of `boolean`, `int8`, `int16`, `int32`, `int64`, `uint8`, `uint16`, `uint32`, `uint64`, `float32`, "
    "`float64`, `date32`, `date64`, `utf8`, `large_utf8`, `utf8_view`, `binary`, `large_binary`, `binary_view`";

// The parameter types carry the accepted limits: precision spans 0 to 255 and scale -128 to 127.
TypeAst decimal(uint8_t precision, int8_t scale) { return {ParameterizedTypeAst{Decimal128TypeAst{precision, scale}}}; }
// No zone and an empty zone are different values: leaving the argument out gives nullopt, while ""
// is a set zone.
TypeAst timestamp(TimeUnitAst unit, std::optional<std::string> zone = std::nullopt) {
  return {ParameterizedTypeAst{TimestampTypeAst{unit, std::move(zone)}}};
}

TEST(TypeAst, EveryAcceptedForm) {
  struct Case {
    const char* input;
    TypeAst expected;
  };
  // The tag may be a name or an index, 0 for decimal128 and 1 for timestamp, and an array puts it
  // first, followed by the fields. Extra members such as `comment` are ignored. Limits are those
  // of the storage type, so a precision of 0 or 255 reads. A timezone that is null or left out
  // means none, in both the object and the array form.
  const Case cases[] = {
      {R"("int64")", {PrimitiveTypeAst::Int64}},
      {R"("binary_view")", {PrimitiveTypeAst::BinaryView}},
      {R"({"uint8": null})", {PrimitiveTypeAst::Uint8}},
      {R"({"name": "decimal128", "precision": 38, "scale": -2, "comment": [1]})", decimal(38, -2)},
      {R"({"name": 0, "precision": 0, "scale": 127})", decimal(0, 127)},
      {R"({"name": "decimal128", "precision": 255, "scale": -128})", decimal(255, -128)},
      {R"({"name": "timestamp", "unit": "ms"})", timestamp(TimeUnitAst::Ms)},
      {R"({"name": "timestamp", "unit": "ms", "timezone": null})", timestamp(TimeUnitAst::Ms)},
      {R"({"name": "timestamp", "unit": "ms", "timezone": "UTC"})", timestamp(TimeUnitAst::Ms, "UTC")},
      {R"({"name": "timestamp", "unit": {"ns": null}, "timezone": ""})", timestamp(TimeUnitAst::Ns, "")},
      {R"({"name": 1, "unit": {"s": {}}})", timestamp(TimeUnitAst::S)},
      {R"(["decimal128", 10, 2])", decimal(10, 2)},
      {R"([0, 10, 2])", decimal(10, 2)},
      {R"(["timestamp", "us"])", timestamp(TimeUnitAst::Us)},
      {R"(["timestamp", "us", "UTC"])", timestamp(TimeUnitAst::Us, "UTC")},
      {R"(["timestamp", "us", null])", timestamp(TimeUnitAst::Us)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_type_ast(json(c.input)), c.expected);
  }
}

TEST(TypeAst, RefusedFormsAreOneUntaggedMessage) {
  // Names must match exactly, including case and spaces. A primitive in map form needs null as its
  // value, so {"int64": {}} is refused, although {"s": {}} is accepted as a time unit inside a
  // timestamp.
  for (const char* input : {R"("Int64")", R"(" int64")", R"({"int64": 1})", R"({"int64": {}})", R"(["int64"])",
                            R"({"name": 2})", R"({"name": "decimal128", "precision": 10.0, "scale": 1})", "5", "true",
                            "[]", "{}"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(reader_error(read_type_ast, input), "data did not match any variant of untagged enum TypeAst");
  }
}

TEST(TypeAst, ExplainingReaders) {
  // Both strings must stay alive while the table below points into them.
  const std::string int64 = std::string("unknown variant `Int64`, expected ") + kPrimitiveList;
  const std::string empty = std::string("unknown variant ``, expected ") + kPrimitiveList;
  const ErrorCase primitive[] = {{R"("Int64")", int64.c_str()}, {R"("")", empty.c_str()}};
  expect_reader_errors(read_primitive_type_ast, primitive);

  // The spelling of a number, not its value, decides how it is described: 10.0 is a floating point
  // but 1e1 is a map, and for the same reason 1e3 and 1.50 end in a missing `name`. Integers
  // beyond 64 bits are marked u128 or i128. An index tag in an object, accepted by read_type_ast,
  // is refused here. Fields are read in key order, so a bad timezone hides a bad unit. Array
  // lengths leave out the tag: ["decimal128", 10] has length 1.
  const ErrorCase parameterized[] = {
      {"true", "invalid type: boolean `true`, expected internally tagged enum ParameterizedTypeAst"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ParameterizedTypeAst"},
      {"-5", "invalid type: integer `-5`, expected internally tagged enum ParameterizedTypeAst"},
      {"18446744073709551616",
       "invalid type: integer `18446744073709551616` as u128, expected internally tagged enum ParameterizedTypeAst"},
      {"-9223372036854775809",
       "invalid type: integer `-9223372036854775809` as i128, expected internally tagged enum ParameterizedTypeAst"},
      {"2.5", "invalid type: floating point `2.5`, expected internally tagged enum ParameterizedTypeAst"},
      {"1e3", "missing field `name`"},
      {"1.50", "missing field `name`"},
      {"[]", "missing field `name`"},
      {"{}", "missing field `name`"},
      {R"({"int64": 1})", "missing field `name`"},
      {R"({"name": 2})", "invalid type: number, expected variant identifier"},
      {R"({"name": 0, "precision": 1, "scale": 1})", "invalid type: number, expected variant identifier"},
      {R"({"name": "int64"})", "unknown variant `int64`, expected `decimal128` or `timestamp`"},
      {R"({"name": "Decimal128"})", "unknown variant `Decimal128`, expected `decimal128` or `timestamp`"},
      {R"({"name": "decimal128", "precision": 300, "scale": 0})", "invalid value: integer `300`, expected u8"},
      {R"({"name": "decimal128", "precision": -1, "scale": 0})", "invalid value: integer `-1`, expected u8"},
      {R"({"name": "decimal128", "precision": 10, "scale": 200})", "invalid value: integer `200`, expected i8"},
      {R"({"name": "decimal128", "precision": 10.0, "scale": 0})", "invalid type: floating point `10.0`, expected u8"},
      {R"({"name": "decimal128", "precision": 1e1, "scale": 0})", "invalid type: map, expected u8"},
      {R"({"name": "decimal128", "precision": "10", "scale": 0})", "invalid type: string \"10\", expected u8"},
      {R"({"name": "decimal128", "precision": 10, "scale": null})", "invalid type: null, expected i8"},
      {R"({"name": "decimal128", "precision": 10})", "missing field `scale`"},
      {R"({"name": "decimal128"})", "missing field `precision`"},
      {R"({"name": "decimal128", "scale": 1000})", "invalid value: integer `1000`, expected i8"},
      {R"({"name": "timestamp", "unit": "MS"})", "unknown variant `MS`, expected one of `s`, `ms`, `us`, `ns`"},
      {R"({"name": "timestamp", "unit": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"name": "timestamp", "unit": {}})", "invalid value: map, expected map with a single key"},
      {R"({"name": "timestamp", "unit": {"ms": null, "s": null}})", "invalid value: map, expected map with a single key"},
      {R"({"name": "timestamp", "unit": {"hour": null}})", "unknown variant `hour`, expected one of `s`, `ms`, `us`, `ns`"},
      {R"({"name": "timestamp", "unit": {"ms": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"name": "timestamp", "unit": "x", "timezone": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"name": "timestamp", "timezone": "UTC"})", "missing field `unit`"},
      {R"(["decimal128", 10, 2, 0])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["decimal128", 10])", "invalid length 1, expected struct variant ParameterizedTypeAst::Decimal128 with 2 elements"},
      {R"(["decimal128"])", "invalid length 0, expected struct variant ParameterizedTypeAst::Decimal128 with 2 elements"},
      {R"(["decimal128", 300])", "invalid value: integer `300`, expected u8"},
      {R"(["timestamp"])", "invalid length 0, expected struct variant ParameterizedTypeAst::Timestamp with 2 elements"},
      {R"(["timestamp", "s", "UTC", 1])", "invalid length 3, expected 2 elements in sequence"},
      {R"([5, 1, 2])", "invalid type: number, expected variant identifier"},
  };
  // In arrays a bad element is reported before a short length, as ["decimal128", 300] shows.
  expect_reader_errors(read_parameterized_type_ast, parameterized);
}

// Precision and scale are 8-bit integers, which C++ streams usually print as characters, so the
// decimal row also proves that they come out as numbers: 10 and -2.
TEST(TypeAst, DebugTexts) {
  struct Case {
    TypeAst type;
    const char* text;
  };
  // An absent zone prints as None and a present one as Some with quotes. Inside the quotes, double
  // quotes and newlines are escaped, while the apostrophe and the non-ASCII letter pass through
  // unchanged.
  const Case cases[] = {
      {{PrimitiveTypeAst::Uint8}, "Primitive(Uint8)"},
      {{PrimitiveTypeAst::LargeUtf8}, "Primitive(LargeUtf8)"},
      {decimal(10, -2), "Parameterized(Decimal128 { precision: 10, scale: -2 })"},
      {timestamp(TimeUnitAst::Ns), "Parameterized(Timestamp { unit: Ns, timezone: None })"},
      {timestamp(TimeUnitAst::Us, "UTC"), "Parameterized(Timestamp { unit: Us, timezone: Some(\"UTC\") })"},
      {timestamp(TimeUnitAst::S, "Europe/Zürich's \"x\"\n"),
       "Parameterized(Timestamp { unit: S, timezone: Some(\"Europe/Zürich's \\\"x\\\"\\n\") })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe_type_ast(c.type), c.text);
  }
}

}  // namespace
}  // namespace qv
