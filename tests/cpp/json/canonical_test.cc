/*
 * Checks that JSON text, in-memory values and direct writer calls all end in the same canonical
 * bytes: members sorted, whitespace dropped, numbers printed from their double value. Most tests
 * parse text, write it canonically and compare whole strings; failures go through a helper that
 * turns the thrown error into its message. The typed field writers are then driven by hand, in the
 * nesting order they demand, and held against the same document built as a JSON value. The last
 * tests cover the exact digits kept before writing and the errors of the digest functions.
 */
#include "json/canonical.h"

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "json/reader.h"
#include "test_vectors.h"

namespace qv {
namespace {

std::string canonical_of_text(std::string_view text) { return canonical_json_bytes(parse_json(text)); }

// The message of the writer error that `write` throws, or "" when it succeeds.
template <class Write>
std::string writer_error(Write&& write) {
  try {
    write();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.variant(), ErrorVariant::Json);
    EXPECT_EQ(error.json_line(), 0u);
    return error_message(error);
  }
  // An empty result differs from every expected message, so a write that wrongly succeeds fails
  // the caller's comparison.
  return "";
}

TEST(CanonicalJson, JcsVectors) {
  QV_VECTORS_OR_SKIP(dir, "jcs");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "input")) {
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const std::string expected = test::read_file_bytes(dir / "output" / entry.path().filename());
    EXPECT_EQ(canonical_of_text(test::read_file_bytes(entry.path())), expected);
  }
  // Without the exact count, an empty or partly copied input directory would pass with few or no
  // comparisons.
  EXPECT_EQ(files, 6u);

  JsonValue examples = parse_json(test::read_file_bytes(dir / "rfc8785_examples.json"));
  const JsonValue& worked = *examples.find("section_3_2_2_to_3_2_4_example");
  EXPECT_EQ(canonical_of_text(worked.find("input_json_text")->as_string()),
            worked.find("expected_canonical_text")->as_string());
  const JsonValue& sorting = *examples.find("section_3_2_3_sorting_test");
  const std::string canonical = canonical_of_text(sorting.find("input_json_text")->as_string());
  // Zero is a usable start because a match begins at a colon, and in an object at least the brace
  // and a key come before it.
  size_t previous = 0;
  for (const JsonValue& v : sorting.find("expected_value_order_after_sorting")->as_array()) {
    SCOPED_TRACE(v.as_string());
    // The leading colon ties the match to a member's value, so an equal string used as a key is
    // not found; rising offsets then prove the member order.
    const size_t at = canonical.find(":\"" + std::string(v.as_string()) + "\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, previous);
    previous = at;
  }
}

TEST(CanonicalJson, EdgeCases) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Numbers pass through a double: 9007199254740993 is 2^53 + 1 and rounds to the even neighbour
  // 9007199254740992, 18446744073709551615 rounds to 2^64 and prints as 18446744073709552000, and
  // 1e-400 underflows to 0. Negative zero loses its sign, and the exponent form starts between
  // 0.000001 and 0.0000001.
  const Case cases[] = {
      {R"({"b": 1, "a": [true, null, "x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {R"({"z": {"y": 1, "x": [{"b": 2, "a": 1}]}, "a": {}})", R"({"a":{},"z":{"x":[{"a":1,"b":2}],"y":1}})"},
      // UTF-16 order: U+1F600 (D83D DE00) before U+E000, although its code point is larger.
      {R"({"\ue000": 1, "\ud83d\ude00": 2})", "{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}"},
      // Objects whose byte order is their canonical order (most) inside one whose is not, and the other way.
      {R"({"b": {"\ue000": {"y": 1, "x": 2}, "\ud83d\ude00": [{"b": 0, "a": 1}]}, "a": 0})",
       "{\"a\":0,\"b\":{\"\xf0\x9f\x98\x80\":[{\"a\":1,\"b\":0}],\"\xee\x80\x80\":{\"x\":2,\"y\":1}}}"},
      {R"({"b": 3, "ab": 2, "a": 1})", R"({"a":1,"ab":2,"b":3})"},
      {"[1.0, -0, 1e2, 0.000001, 0.0000001, 1e21, 9007199254740993, 18446744073709551615, 1e-400, -1.5E+3]",
       "[1,0,100,0.000001,1e-7,1e+21,9007199254740992,18446744073709552000,0,-1500]"},
      {"\"\\t\\u0001\\\"\x7f\xc3\xa9/\\u001f\\b\\f\\n\\r\\\\\"", "\"\\t\\u0001\\\"\x7f\xc3\xa9/\\u001f\\b\\f\\n\\r\\\\\""},
      {R"({"a": {}, "b": []})", R"({"a":{},"b":[]})"},
      {"[[], [[]], {}]", "[[],[[]],{}]"},
      {"  \"\\u0000\" ", "\"\\u0000\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonical_of_text(c.text), c.expected);
  }
}

TEST(CanonicalJson, Failures) {
  const char* kNotFinite = "NaN and +/-Infinity are not permitted in JSON";
  // 1e400 is valid JSON grammar but overflows a double to infinity, which has no JSON form, so the
  // refusal comes at writing.
  EXPECT_EQ(writer_error([] { canonical_of_text("{\"a\": [1, 1e400]}"); }), kNotFinite);
  EXPECT_EQ(writer_error([] { canonical_of_text("-1e400"); }), kNotFinite);
  EXPECT_EQ(writer_error([] { canonical_json_bytes(JsonValue::number_text("abc")); }),
            "number text cannot be parsed as a double");
  JsonValue bad_name = JsonValue::object();
  bad_name.set("ok\xff", JsonValue::null());
  EXPECT_EQ(writer_error([&] { canonical_json_bytes(bad_name); }), "Invalid UTF8 sequence");
  JsonValue cut_name = JsonValue::object();  // no byte from 0xEE up: written in its own order, refused alike
  cut_name.set("ok\xc3", JsonValue::null());
  EXPECT_EQ(writer_error([&] { canonical_json_bytes(cut_name); }), "Invalid UTF8 sequence");
  // These three bytes would encode the lone surrogate U+D800, which UTF-8 forbids; string values
  // are checked as names are.
  EXPECT_EQ(writer_error([] { canonical_json_bytes(JsonValue::string("\xed\xa0\x80")); }), "Invalid UTF8 sequence");

  EXPECT_EQ(writer_error([] {
              CanonicalWriter writer;
              canonical_end_map(writer);
            }),
            "end_object called before start_object");
  EXPECT_EQ(writer_error([] {
              CanonicalWriter writer;
              canonical_object_value_end(writer);
            }),
            "end_object_value called before start_object");
  // Here an object is open but no member value was begun, which has to be told apart from having
  // no object at all.
  EXPECT_EQ(writer_error([] {
              CanonicalWriter writer;
              canonical_begin_map(writer);
              canonical_object_value_end(writer);
            }),
            "end_object_value called before begin_object_value");
}

// The later string and bool writes to "b" are dropped, whatever their type, and the members come
// out sorted although "b" was written before "a". A composite value is bracketed by
// canonical_object_key and canonical_object_value_end, and array elements need an explicit
// canonical_comma between them.
TEST(CanonicalJson, TypedMembersKeepTheFirstAndMatchTheValueRoad) {
  CanonicalWriter writer;
  canonical_begin_map(writer);
  canonical_str_field(writer, "b", "first");
  canonical_u64_field(writer, "a", 18446744073709551615u);
  canonical_str_field(writer, "b", "second");
  canonical_bool_field(writer, "b", true);
  canonical_object_key(writer, "list");
  canonical_begin_array(writer);
  canonical_write_str(writer, "x");
  canonical_comma(writer);
  canonical_begin_map(writer);
  canonical_u64_field(writer, "n", 1);
  canonical_end_map(writer);
  canonical_end_array(writer);
  canonical_object_value_end(writer);
  canonical_end_map(writer);
  EXPECT_EQ(writer.take_bytes(), R"({"a":18446744073709552000,"b":"first","list":["x",{"n":1}]})");

  // The evidence head written by the typed writers equals the same document as a JSON value.
  EvidenceHeadFields head;
  head.fingerprint_version = FingerprintVersion::V1;
  // The bytes run 0, 8, ... 248, all distinct and within a byte, so a swapped or shifted position
  // would show.
  for (size_t i = 0; i < 32; ++i) head.fingerprint_digest[i] = static_cast<uint8_t>(i * 8);
  head.rows = 12;
  head.contract_source_digest = "qv-contract-v2:ab";
  head.compiled_plan_digest = "plan";
  head.schema_digest = "schema";
  head.engine_name = "quorvalent";
  head.engine_version = "0.1.0";
  head.operation = "check";
  // The last limit is 2^53 + 1, so both roads must round it alike to 9007199254740992.
  head.resources = ResourceLimits{1, 2, 3, 9007199254740993u};
  head.result = {true, 4, 5, false, "r", "p", "f", "m"};
  CanonicalWriter typed;
  canonical_begin_map(typed);
  canonical_evidence_head(typed, head);
  // Member order, the trailing zero of 1.50 and the escaped letter differ from plain canonical
  // form on purpose: the report must be canonicalised, not copied through.
  canonical_report_field(typed, parse_json(R"({"z": [1.50], "a": "\u00e9"})"));
  canonical_end_map(typed);

  JsonValue dataset = JsonValue::object();
  dataset.set("fingerprint_version", JsonValue::string("v1"));
  JsonValue digest = JsonValue::array();
  // The digest is an array of 32 numbers, not a hex string.
  for (uint8_t byte : head.fingerprint_digest) digest.push_back(JsonValue::number(uint64_t{byte}));
  dataset.set("fingerprint_digest", digest);
  dataset.set("rows", JsonValue::number(uint64_t{12}));
  JsonValue execution = JsonValue::object();
  execution.set("operation", JsonValue::string("check"));
  put_resource_limits(execution, head.resources);
  JsonValue evidence = parse_json(R"({"schema": "quorvalent.evidence.v2", "contract_source_digest": "qv-contract-v2:ab",
      "compiled_plan_digest": "plan", "schema_digest": "schema", "engine": {"version": "0.1.0", "name": "quorvalent"},
      "result": {"valid": true, "violation_count": 4, "output_records": 5, "truncated": false, "result_digest": "r",
                 "report_digest": "p", "findings_digest": "f", "metrics_digest": "m"}})");
  evidence.set("dataset", dataset);
  evidence.set("execution", execution);
  JsonValue document = JsonValue::object();
  document.set("evidence", evidence);
  document.set("report", parse_json(R"({"a": "\u00e9", "z": [1.5]})"));
  EXPECT_EQ(typed.take_bytes(), canonical_json_bytes(document));
}

TEST(CanonicalJson, PutResourceLimitsKeepsExactDigits) {
  JsonValue object = JsonValue::object();
  put_resource_limits(object, ResourceLimits{18446744073709551615u, 0, 100000, 100});
  const JsonValue& resources = *object.find("resources");
  // The value object keeps all digits of 2^64 - 1 as text; rounding to a double happens only when
  // canonical bytes are written.
  EXPECT_EQ(resources.find("max_memory_bytes")->number_text(), "18446744073709551615");
  EXPECT_EQ(resources.find("max_temp_bytes")->number_text(), "0");
  EXPECT_EQ(resources.find("max_output_records")->number_text(), "100000");
  EXPECT_EQ(resources.find("max_samples")->number_text(), "100");
  EXPECT_EQ(resources.as_object().size(), 4u);
}

TEST(DigestCanonicalJson, RefusedValueAndDomainWithoutNul) {
  try {
    digest_canonical_json(kResultDigest, parse_json("[1e400]"));
    FAIL() << "no error";
  } catch (const EngineError& error) {
    // The digest function reports the writer's refusal as InvalidReceipt, with the message
    // unchanged.
    EXPECT_EQ(error.variant(), ErrorVariant::InvalidReceipt);
    EXPECT_EQ(error_message(error), "NaN and +/-Infinity are not permitted in JSON");
  }
  // The explicit length 32 counts the 31 visible characters and the closing NUL, which a view
  // built from the bare literal would leave out.
  EXPECT_EQ(kResultDigest.domain, std::string_view("quorvalent:validation-result:v1\0", 32));
  EXPECT_THROW(digest_canonical_bytes("p:", "tag-without-nul", "{}"), std::logic_error);
}

}  // namespace
}  // namespace qv
