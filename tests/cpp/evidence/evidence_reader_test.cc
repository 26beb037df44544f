/*
 * Reads evidence JSON both as raw text and as an already parsed JsonValue, and pins the exact
 * message of each refusal where the two forms agree or differ. Most inputs start from kBase, the
 * compact text of the fixture's record, with one piece swapped by edited; value_error and
 * text_error then run the matching reader and return its message or "accepted". Text refusals end
 * in a line and column, which text_error strips so that the refusal table compares wording alone,
 * while a separate test checks the positions. The last test reads resource limits on their own
 * from a value.
 */
#include "evidence/evidence_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "../evidence/evidence_fixture.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qv {
namespace {

using test::valid_evidence;

// Written without spaces and with member names in sorted order. The search strings given to edited
// depend on this exact spelling, so a change in the writer's layout would make them miss.
const std::string kBase = write_json_text(evidence_to_value(valid_evidence()));

// Both forms must refuse with the same code, ContractInvalidJson; a different code fails the
// expectation inside error_text even when the message matches.
std::string json_error(const std::function<void()>& action) {
  return test::error_text(action, ErrorCode::ContractInvalidJson);
}

// The text-form message without its position, which must be there.
std::string text_error(const std::string& text) {
  std::string message = json_error([&] { (void)read_evidence_text(text); });
  // Searches from the end because the position is the last part of the message, after any input
  // text the message quotes.
  const size_t at = message.rfind(" at line ");
  // An accepted text has no position, so it has to leave before the check below. The repeated
  // "result" row and others like it would otherwise report a missing position instead of the wrong
  // outcome.
  if (message == "accepted") return message;
  EXPECT_NE(at, std::string::npos) << message;
  // With no position found, at is npos and substr returns the whole message, so the caller's
  // comparison still shows it.
  return message.substr(0, at);
}

std::string value_error(const std::string& text) {
  // Parsing stays outside the checked action, so an error from parse_json escapes to the test
  // instead of passing as a message of the reader.
  const JsonValue value = parse_json(text);
  return json_error([&] { (void)read_evidence_value(value); });
}

//! kBase with the first `from` replaced by `to`.
std::string edited(std::string_view from, std::string_view to, std::string text = kBase) {
  // Only the first match is replaced, so a search string must be specific enough to hit the
  // intended member first. If it is absent, the expectation fails and replace then throws
  // std::out_of_range for npos. The text parameter lets edits nest, the innermost being applied
  // first.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

//! " at line L column C" for the end of the first `marker` in `text` (the bytes of its line read so far).
std::string position_after(const std::string& text, std::string_view marker) {
  const size_t end = text.find(marker) + marker.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < end; ++i) {
    // The comma operator keeps both updates under the if: a newline starts the next line and moves
    // the origin from which columns are counted.
    if (text[i] == '\n') ++line, line_start = i + 1;
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

// Both readers must rebuild the whole record, first from the object layout that the writer
// produces and then from a deliberately irregular layout of the same data.
TEST(EvidenceReader, ReadsBothFormsIntoTheRecord) {
  const EvidenceV2 expected = valid_evidence();
  EXPECT_EQ(read_evidence_text(kBase), expected);
  EXPECT_EQ(read_evidence_value(parse_json(kBase)), expected);

  // Records as arrays in declared order, tags as one-member objects, escaped names, any member order, spacing.
  const std::string digest = write_json_text(*evidence_to_value(expected).find("dataset")->find("fingerprint_digest"));
  const std::string h = std::string(64, '1');
  const std::string arrays =
      " [ {\"quorvalent.evidence.v2\": null},\n [\"v2\", " + digest + ", 11],\n \"qv-contract-v2:" +
      std::string(64, 'a') + "\", \"qv-plan-v2:" + std::string(64, 'b') + "\", \"qv-schema-v1:" +
      std::string(64, 'c') + "\",\r\n {\"version\": \"0.7.2\", \"n\\u0061me\": \"quorvalent\"},\t" +
      "[\"check\", {\"max_samples\": 3, \"max_temp_bytes\": 4294967296, \"max_output_records\": 100000, "
      "\"max_memory_bytes\": 536870912}], [false, 5, 3, true, \"qv-result-v1:" + h + "\", \"qv-report-v1:" +
      std::string(64, '2') + "\", \"qv-findings-v1:" + std::string(64, '3') + "\", \"qv-metrics-v1:" +
      std::string(64, '4') + "\"] ]\n";
  EXPECT_EQ(read_evidence_text(arrays), expected);
  EXPECT_EQ(read_evidence_value(parse_json(arrays)), expected);
  // The hash is taken from the record, so the layout it was read from must leave no trace in it.
  EXPECT_EQ(hash_evidence(read_evidence_text(arrays)), hash_evidence(expected));

  // Limits and empty strings are the reader's to accept; validate_evidence judges them later.
  const std::string extremes = edited("\"rows\":11", "\"rows\":18446744073709551615",
                                      edited("\"qv-contract-v2:" + std::string(64, 'a') + "\"", "\"\""));
  // 18446744073709551615 is the largest uint64_t and must arrive exactly; the refusal table covers
  // the next number up, which no longer fits.
  EXPECT_EQ(read_evidence_text(extremes).dataset.rows, UINT64_MAX);
  EXPECT_EQ(read_evidence_value(parse_json(extremes)).contract_source_digest, "");
}

// Runs each broken document through both readers. They share most wording, but the value form sees
// a finished tree while the text form stops at the first problem in reading order, so some rows
// expect two different messages.
TEST(EvidenceReader, RefusalTable) {
  struct Case {
    std::string text;
    std::string value_message;  // "" when the text has no value form (parse_json refuses it)
    std::string text_message;
  };
  const std::string names =
      "one of `schema`, `dataset`, `contract_source_digest`, `compiled_plan_digest`, `schema_digest`, `engine`, "
      "`execution`, `result`";
  JsonValue without_result = parse_json(kBase);
  without_result.erase("result");
  // Builds the array layout of the top-level record, with the names in declared order because an
  // array is matched by position.
  JsonValue as_array = JsonValue::array();
  for (const char* name : {"schema", "dataset", "contract_source_digest", "compiled_plan_digest", "schema_digest",
                           "engine", "execution", "result"}) {
    // The parsed temporary lives until the end of this full expression, so what find points to is
    // still valid while push_back runs.
    as_array.push_back(*parse_json(kBase).find(name));
  }
  // Seven elements lack the result and nine carry a null too many. The value form can count all
  // nine, whereas the text form takes eight and then reports the extra one as trailing characters.
  JsonValue seven = as_array;
  seven.mutable_array().pop_back();
  JsonValue nine = as_array;
  nine.push_back(JsonValue::null());
  const std::string digest_text = write_json_text(*parse_json(kBase).find("dataset")->find("fingerprint_digest"));
  // The digest text starts "[0,8,", so cutting after the first comma leaves "8,16,...]" and the
  // new bracket closes the gap: 32 - 1 = 31 elements.
  const std::string short_digest = "[" + digest_text.substr(digest_text.find(',') + 1);  // 31 elements
  // Dropping the old bracket and putting "[0," in front adds a second leading zero: 32 + 1 = 33
  // elements.
  const std::string long_digest = "[0," + digest_text.substr(1);                        // 33 elements

  // Searching for "v2" with both quotes hits the fingerprint version, since in the schema tag v2
  // follows a dot. Likewise "[0," hits the start of the digest. For an integer field the value
  // form reports any unusable number as "invalid number", while the text form names it:
  // 18446744073709551616 is one above the uint64_t range and so shows up as floating point
  // 1.8446744073709552e19.
  const Case cases[] = {
      // T1
      {"{}", "missing field `schema`", "missing field `schema`"},
      {write_json_text(without_result), "missing field `result`", "missing field `result`"},
      {edited("\"max_samples\":3,", ""), "missing field `max_samples`", "missing field `max_samples`"},
      // T2
      {edited("\"result\":", "\"note\":1,\"result\":"), "unknown field `note`, expected " + names,
       "unknown field `note`, expected " + names},
      {edited("\"name\":", "\"Name\":"), "unknown field `Name`, expected `name` or `version`",
       "unknown field `Name`, expected `name` or `version`"},
      // T4 and what stands in for it in the text form
      {write_json_text(seven), "invalid length 7, expected struct EvidenceV2 with 8 elements",
       "invalid length 7, expected struct EvidenceV2 with 8 elements"},
      {write_json_text(nine), "invalid length 9, expected fewer elements in array", "trailing characters"},
      {edited("\"engine\":{\"name\":\"quorvalent\",\"version\":\"0.7.2\"}", "\"engine\":[\"quorvalent\"]"),
       "invalid length 1, expected struct EngineEvidence with 2 elements",
       "invalid length 1, expected struct EngineEvidence with 2 elements"},
      {edited("\"fingerprint_digest\":" + digest_text, "\"fingerprint_digest\":" + short_digest),
       "invalid length 31, expected an array of length 32", "invalid length 31, expected an array of length 32"},
      {edited("\"fingerprint_digest\":" + digest_text, "\"fingerprint_digest\":" + long_digest),
       "invalid length 33, expected fewer elements in array", "trailing characters"},
      // T5
      {edited("\"v2\"", "\"v3\""), "unknown variant `v3`, expected `v1` or `v2`",
       "unknown variant `v3`, expected `v1` or `v2`"},
      {edited("\"quorvalent.evidence.v2\"", "\"quorvalent.receipt.v2\""),
       "unknown variant `quorvalent.receipt.v2`, expected `quorvalent.evidence.v2`",
       "unknown variant `quorvalent.receipt.v2`, expected `quorvalent.evidence.v2`"},
      {edited("\"v2\"", "{\"V2\":null}"), "unknown variant `V2`, expected `v1` or `v2`",
       "unknown variant `V2`, expected `v1` or `v2`"},
      // T6
      {edited("\"result\":{", "\"result\":null,\"x\":{"), "invalid type: null, expected struct ResultEvidence",
       "invalid type: null, expected struct ResultEvidence"},
      {edited("\"rows\":11", "\"rows\":\"5\""), "invalid type: string \"5\", expected u64",
       "invalid type: string \"5\", expected u64"},
      {edited("\"rows\":11", "\"rows\":5.0"), "invalid number", "invalid type: floating point `5.0`, expected u64"},
      {edited("\"rows\":11", "\"rows\":-0"), "invalid number", "invalid type: floating point `-0.0`, expected u64"},
      {edited("\"rows\":11", "\"rows\":1e2"), "invalid number", "invalid type: floating point `100.0`, expected u64"},
      {edited("\"rows\":11", "\"rows\":18446744073709551616"), "invalid number",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {edited("\"rows\":11", "\"rows\":[1]"), "invalid type: sequence, expected u64",
       "invalid type: sequence, expected u64"},
      {edited("\"max_samples\":3", "\"max_samples\":true"), "invalid type: boolean `true`, expected usize",
       "invalid type: boolean `true`, expected usize"},
      {edited("\"valid\":false", "\"valid\":1"), "invalid type: number, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      {edited("\"name\":\"quorvalent\"", "\"name\":1.5"), "invalid type: number, expected a string",
       "invalid type: number, expected a string"},
      {edited("\"name\":\"quorvalent\"", "\"name\":-7"), "invalid type: number, expected a string",
       "invalid type: integer `-7`, expected a string"},
      {edited("\"operation\":\"check\"", "\"operation\":{}"), "invalid type: map, expected a string",
       "invalid type: map, expected a string"},
      {edited("\"fingerprint_digest\":" + digest_text, "\"fingerprint_digest\":\"ab\""),
       "invalid type: string \"ab\", expected an array of length 32",
       "invalid type: string \"ab\", expected an array of length 32"},
      {edited("[0,", "[\"x\","), "invalid type: string \"x\", expected u8", "invalid type: string \"x\", expected u8"},
      {edited("\"v2\"", "{\"v2\":1}"), "invalid type: number, expected unit",
       "invalid type: integer `1`, expected unit"},
      {edited("\"v2\"", "{\"v2\":[]}"), "invalid type: sequence, expected unit", "invalid type: sequence, expected unit"},
      {edited("\"v2\"", "7"), "invalid type: number, expected string or map", "expected value"},
      {edited("\"v2\"", "null"), "invalid type: null, expected string or map", "expected value"},
      {"\"quorvalent.evidence.v2\"", "invalid type: string \"quorvalent.evidence.v2\", expected struct EvidenceV2",
       "invalid type: string \"quorvalent.evidence.v2\", expected struct EvidenceV2"},
      // T7 and the text form's stand-ins
      {edited("\"rows\":11", "\"rows\":-1"), "invalid number", "invalid value: integer `-1`, expected u64"},
      {edited("\"max_samples\":3", "\"max_samples\":-3"), "invalid number",
       "invalid value: integer `-3`, expected usize"},
      {edited("[0,", "[256,"), "invalid number", "invalid value: integer `256`, expected u8"},
      {edited("[0,", "[-1,"), "invalid number", "invalid value: integer `-1`, expected u8"},
      {edited("\"v2\"", "{}"), "invalid value: map, expected map with a single key", "expected value"},
      {edited("\"v2\"", "{\"v1\":null,\"v2\":null}"), "invalid value: map, expected map with a single key",
       "expected value"},
      // Text form only: repeated members, trailing text, syntax
      {edited("\"rows\":11", "\"rows\":12,\"rows\":11"), "accepted", "duplicate field `rows`"},
      // The text form meets the first of the two, the value form keeps only the last.
      {edited("\"result\":", "\"result\":1,\"result\":"), "accepted",
       "invalid type: integer `1`, expected struct ResultEvidence"},
      {kBase + " {}", "", "trailing characters"},
      {kBase + "x", "", "trailing characters"},
      {"", "", "EOF while parsing a value"},
      {edited("\"rows\":11", "\"rows\":11,"), "", "trailing comma"},
      {kBase.substr(0, kBase.size() - 1), "", "EOF while parsing an object"},
      {edited("\"rows\":11", "\"rows\":011"), "", "invalid number"},
  };
  for (const Case& c : cases) {
    // Adds the input to every failure in this pass, because the message alone often does not tell
    // which row it came from.
    SCOPED_TRACE(c.text);
    // Rows with an empty value message hold text that parse_json itself refuses; value_error would
    // let that exception out and end the test.
    if (!c.value_message.empty()) {
      EXPECT_EQ(value_error(c.text), c.value_message);
    }
    EXPECT_EQ(text_error(c.text), c.text_message);
  }
  // A value-form message never carries a position.
  EXPECT_EQ(value_error(edited("\"rows\":11", "\"rows\":\"x\"")), "invalid type: string \"x\", expected u64");
}

// Pins where the text reader says it stopped. Columns count the bytes of the line read so far, so
// a position names the last byte consumed, not the next one.
TEST(EvidenceReader, TextPositions) {
  const std::string text = edited("\"dataset\":{", "\n  \"dataset\" :\n {",
                                  edited("\"rows\":11", "\"rows\": 5.0 ", edited("{\"compiled", "{\n\"compiled")));
  EXPECT_EQ(json_error([&] { (void)read_evidence_text(text); }),
            "invalid type: floating point `5.0`, expected u64" + position_after(text, "5.0"));

  const std::string missing = "{\n  \"schema\": \"quorvalent.evidence.v2\"\n}";
  EXPECT_EQ(json_error([&] { (void)read_evidence_text(missing); }), "missing field `dataset` at line 3 column 1");

  const std::string unknown = "{\"schema\": \"quorvalent.evidence.v2\",\n \"note\" : 1}";
  // Column 7 is one space plus the six bytes of "note" with its quotes: the name is refused before
  // the colon is read.
  EXPECT_EQ(json_error([&] { (void)read_evidence_text(unknown); }),
            "unknown field `note`, expected one of `schema`, `dataset`, `contract_source_digest`, "
            "`compiled_plan_digest`, `schema_digest`, `engine`, `execution`, `result` at line 2 column 7");

  const std::string duplicate = "{\"schema\": \"quorvalent.evidence.v2\", \"schema\": 5}";
  // The second name ends at byte 45, and the refusal comes there, so its value 5, which has the
  // wrong type for a tag, is not judged.
  EXPECT_EQ(json_error([&] { (void)read_evidence_text(duplicate); }), "duplicate field `schema` at line 1 column 45");

  const std::string trailing = kBase + "\n\n  x";
  EXPECT_EQ(json_error([&] { (void)read_evidence_text(trailing); }), "trailing characters at line 3 column 3");

  const std::string tag = "{\"schema\": {\"quorvalent.evidence.v2\": null, \"x\": 1}}";
  // A tag object may hold one member. After null the reader wants the closing brace, and the comma
  // it finds instead is not counted in the position.
  EXPECT_EQ(json_error([&] { (void)read_evidence_text(tag); }), "expected value" + position_after(tag, "null"));
}

// Resource limits can also be read without a surrounding evidence document, by the same rules for
// names, lengths and numbers as the value form above.
TEST(EvidenceReader, ResourceLimitsValue) {
  const JsonValue limits =
      parse_json(R"({"max_memory_bytes": 1, "max_temp_bytes": 2, "max_output_records": 3, "max_samples": 4})");
  // The values 1 to 4 differ so that swapped fields would show. The parentheses around the braces
  // are needed because the macro would otherwise split its arguments at the commas.
  EXPECT_EQ(read_resource_limits_value(limits), (ResourceLimits{1, 2, 3, 4}));
  EXPECT_EQ(read_resource_limits_value(parse_json("[1, 2, 3, 4]")), (ResourceLimits{1, 2, 3, 4}));
  const std::string names = "one of `max_memory_bytes`, `max_temp_bytes`, `max_output_records`, `max_samples`";
  struct Case {
    const char* text;
    std::string message;
  };
  // Covers an extra member, a missing one, a null, a fraction, a short array and a bare number;
  // each has one message, as only the value form is tested here.
  const Case cases[] = {
      {R"({"max_memory_bytes": 1, "max_temp_bytes": 2, "max_output_records": 3, "max_samples": 4, "threads": 1})",
       "unknown field `threads`, expected " + names},
      {R"({"max_memory_bytes": 1, "max_temp_bytes": 2, "max_output_records": 3})", "missing field `max_samples`"},
      {R"({"max_memory_bytes": null, "max_temp_bytes": 2, "max_output_records": 3, "max_samples": 4})",
       "invalid type: null, expected u64"},
      {R"({"max_memory_bytes": 1, "max_temp_bytes": 2, "max_output_records": 3, "max_samples": 4.5})",
       "invalid number"},
      {"[1, 2, 3]", "invalid length 3, expected struct ResourceLimits with 4 elements"},
      {"100", "invalid type: number, expected struct ResourceLimits"},
  };
  for (const Case& c : cases) {
    // Parsing happens inside the checked action here, so a text that failed to parse would show up
    // as a wrong message for its row.
    EXPECT_EQ(json_error([&] { (void)read_resource_limits_value(parse_json(c.text)); }), c.message) << c.text;
  }
}

}  // namespace
}  // namespace qv
