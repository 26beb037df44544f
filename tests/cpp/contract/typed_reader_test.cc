/*
 * Pins the values and the exact error texts that the JSON readers give for enums, records,
 * integers and doubles, along with the helpers that word those errors. Accepted input is parsed
 * with json and compared by value; refused input goes as a table of texts and messages to
 * expect_reader_errors, together with the reader under test. Many rows hold two faults at once, so
 * the message that comes back shows which check runs first. The tests share no state, and the
 * record tests go through one local struct and its reader function.
 */
#include "contract/typed_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "contract/contract_enums.h"
#include "contract/reader_test_util.h"

namespace qv {
namespace {

using test::ErrorCase;
using test::expect_reader_errors;
using test::json;
using test::reader_error;

TEST(EnumReader, AcceptsNameAndSingleMemberObject) {
  EXPECT_EQ(read_enum<NanPolicy>(json(R"("reject")")), NanPolicy::Reject);
  EXPECT_EQ(read_enum<NanPolicy>(json(R"({"reject": null})")), NanPolicy::Reject);
  EXPECT_EQ(read_enum<NanPolicy>(json(R"("allow")")), NanPolicy::Allow);
  EXPECT_EQ(read_enum<CompareOp>(json(R"({"gte": null})")), CompareOp::Gte);
  EXPECT_EQ(enum_text(MonotonicDirection::StrictlyDecreasing), "strictly_decreasing");
}

TEST(EnumReader, RefusalsInTheirOrder) {
  // The rows with two faults fix the order of the checks: an object must have one key before any
  // name is looked at, and the name is judged before its value, so {"Allow": 1} reports the
  // unknown variant and not the number.
  const ErrorCase nan[] = {
      {R"("Reject")", "unknown variant `Reject`, expected `reject` or `allow`"},
      {R"(["reject"])", "invalid type: sequence, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"reject": null, "allow": null})", "invalid value: map, expected map with a single key"},
      {R"({"allow": 1})", "invalid type: number, expected unit"},
      {R"({"reject": true})", "invalid type: boolean `true`, expected unit"},
      {R"({"Allow": 1})", "unknown variant `Allow`, expected `reject` or `allow`"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(1)", "invalid type: number, expected string or map"},
  };
  expect_reader_errors(read_enum<NanPolicy>, nan);
  // With more than two variants the message lists them after "one of", in place of the "or" used
  // for the two of NanPolicy.
  const ErrorCase op[] = {
      {R"("le")", "unknown variant `le`, expected one of `eq`, `ne`, `lt`, `lte`, `gt`, `gte`"},
  };
  expect_reader_errors(read_enum<CompareOp>, op);
  const ErrorCase direction[] = {
      {R"("ascending")",
       "unknown variant `ascending`, expected one of `increasing`, `strictly_increasing`, `decreasing`, "
       "`strictly_decreasing`"},
  };
  expect_reader_errors(read_enum<MonotonicDirection>, direction);
}

// A record with one member of each presence, declared in an order that differs from the byte order of the names.
struct Probe {
  std::string name;
  std::optional<uint64_t> limit;
  bool flag = false;
  // The default is not empty so that the tests can tell an omitted member, which keeps this value,
  // from an explicit [], which replaces it.
  std::vector<std::string> tags{"default"};
};

Probe read_probe(const JsonValue& value) {
  // Built on the first call and reused after that. The order of the members is part of the
  // behaviour: it gives each one its position in the array form and its place in the "expected one
  // of" list. The name given here is the one that appears in "expected struct Probe".
  static const RecordReader<Probe> reader("Probe", {
                                                       member("name", Presence::Required, &Probe::name, read_string),
                                                       member("limit", Presence::Optional, &Probe::limit, read_u64),
                                                       member("flag", Presence::Defaulted, &Probe::flag, read_bool),
                                                       member("tags", Presence::Defaulted, &Probe::tags, read_string_list),
                                                   });
  return reader.read(value);
}

TEST(RecordReader, ObjectAndArrayForms) {
  Probe p = read_probe(json(R"({"name": "a", "limit": null})"));
  EXPECT_EQ(p.name, "a");
  EXPECT_FALSE(p.limit.has_value());  // optional given as null is absent
  EXPECT_FALSE(p.flag);
  EXPECT_EQ(p.tags, std::vector<std::string>{"default"});

  // The keys come in another order than the members were declared, which the object form accepts.
  p = read_probe(json(R"({"tags": [], "flag": true, "name": "b", "limit": 7, "name": "c"})"));
  EXPECT_EQ(p.name, "c");  // a repeated name keeps its last value
  EXPECT_EQ(p.limit, 7u);
  EXPECT_TRUE(p.flag);
  EXPECT_TRUE(p.tags.empty());

  p = read_probe(json(R"(["a", null])"));  // defaulted members may be left off the end
  EXPECT_EQ(p.name, "a");
  EXPECT_FALSE(p.limit.has_value());
  EXPECT_EQ(p.tags, std::vector<std::string>{"default"});

  p = read_probe(json(R"(["a", 3, true, ["x"]])"));
  EXPECT_EQ(p.limit, 3u);
  EXPECT_EQ(p.tags, std::vector<std::string>{"x"});
}

TEST(RecordReader, RefusalsInTheirOrder) {
  // Object keys are judged in byte order, not in the order of the text or of the declaration:
  // "limit" fails before "name", and "flag" fails before the unknown "zzz" but after the unknown
  // "aaa". A missing member is reported once the keys that are present have passed. In the array
  // form the elements that have a member are read first, and a surplus is refused after that.
  const ErrorCase cases[] = {
      {R"({})", "missing field `name`"},
      {R"({"flag": null, "name": "a"})", "invalid type: null, expected a boolean"},  // defaulted refuses null
      {R"({"flag": 1})", "invalid type: number, expected a boolean"},                 // before the missing name
      {R"({"zzz": 1, "flag": 1})", "invalid type: number, expected a boolean"},
      {R"({"aaa": 1, "flag": 1})", "unknown field `aaa`, expected one of `name`, `limit`, `flag`, `tags`"},
      {R"({"Name": "a"})", "unknown field `Name`, expected one of `name`, `limit`, `flag`, `tags`"},
      {R"({"name": 5, "limit": "x"})", "invalid type: string \"x\", expected u64"},
      {R"({"name": "a", "tags": null})", "invalid type: null, expected a sequence"},
      {R"({"name": "a", "tags": ["x", 1]})", "invalid type: number, expected a string"},
      {R"([])", "invalid length 0, expected struct Probe with 4 elements"},
      {R"(["a"])", "invalid length 1, expected struct Probe with 4 elements"},  // optional members have no default
      {R"(["a", 1, true, [], 9])", "invalid length 5, expected fewer elements in array"},
      {R"([5, 1, true, [], 9])", "invalid type: number, expected a string"},  // elements are judged first
      {R"("x")", "invalid type: string \"x\", expected struct Probe"},
      {R"(null)", "invalid type: null, expected struct Probe"},
      {R"(true)", "invalid type: boolean `true`, expected struct Probe"},
  };
  expect_reader_errors(read_probe, cases);
}

TEST(ScalarReader, UnsignedIntegers) {
  EXPECT_EQ(read_u64(json("0")), 0u);
  // The largest value that fits; one more is the first row of the refusals, so the reader neither
  // wraps nor clamps.
  EXPECT_EQ(read_u64(json("18446744073709551615")), UINT64_MAX);
  // Only plain digits pass. 5.0, 1e2 and -0 are refused although their values are whole numbers,
  // and a number in the wrong form gets another message than a value of the wrong type.
  const ErrorCase cases[] = {
      {"18446744073709551616", "invalid number"}, {"-1", "invalid number"},  {"-0", "invalid number"},
      {"1.5", "invalid number"},                  {"5.0", "invalid number"}, {"1e2", "invalid number"},
      {R"("100")", "invalid type: string \"100\", expected u64"},
      {"null", "invalid type: null, expected u64"},
  };
  expect_reader_errors(read_u64, cases);
}

TEST(ScalarReader, DoublesKeepTheNearestValueAndOverflowToInfinity) {
  EXPECT_EQ(read_f64(json("1")), 1.0);
  EXPECT_EQ(read_f64(json("0.1")), 0.1);
  // A magnitude too large for a double becomes infinity with its sign kept, and one too small
  // becomes zero; neither is an error.
  EXPECT_EQ(read_f64(json("1e999")), HUGE_VAL);
  EXPECT_EQ(read_f64(json("-1e999")), -HUGE_VAL);
  EXPECT_EQ(read_f64(json("1e-999")), 0.0);
  // -0.0 compares equal to 0.0, so the sign bit has to be tested by itself.
  EXPECT_TRUE(std::signbit(read_f64(json("-1e-999"))));
  EXPECT_EQ(reader_error(read_f64, R"("1")"), "invalid type: string \"1\", expected f64");
}

TEST(ValueDescription, DirectAndBuffered) {
  struct Case {
    const char* input;
    const char* direct;
    const char* buffered;
  };
  // The two descriptions differ only for numbers. The direct one says "number" for each of them,
  // while the buffered one depends on how the number is written: 10.0 is a floating point and -0
  // the integer 0, but 1.50 and 1e3 are described as a map.
  const Case cases[] = {
      {"null", "null", "null"},
      {"true", "boolean `true`", "boolean `true`"},
      {"false", "boolean `false`", "boolean `false`"},
      {"5", "number", "integer `5`"},
      {"-3", "number", "integer `-3`"},
      {"-0", "number", "integer `0`"},
      {"10.0", "number", "floating point `10.0`"},
      {"0.000001", "number", "floating point `1e-6`"},
      {"1000000000000000000000", "number", "floating point `1e21`"},
      {"1.50", "number", "map"},
      {"1e3", "number", "map"},
      {"18446744073709551616", "number", "map"},
      {R"("a\"b\n\u0007")", R"(string "a\"b\n\u{7}")", R"(string "a\"b\n\u{7}")"},
      {"[]", "sequence", "sequence"},
      {"{}", "map", "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(describe_value(json(c.input)), c.direct);
    EXPECT_EQ(describe_buffered(json(c.input)), c.buffered);
  }
}

// These are the wordings seen in the refusals above: the "or" form for NanPolicy, the list form
// for CompareOp and for unknown record fields.
TEST(ExpectationList, OneTwoAndMoreNames) {
  EXPECT_EQ(expectation_list({"a"}), "`a`");
  EXPECT_EQ(expectation_list({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(expectation_list({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace qv
