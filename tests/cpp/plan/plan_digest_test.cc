/*
 * Pins the byte stream behind a compiled plan's digest and checks which contract edits move that
 * digest. Contract text and a schema go through compile_text, then either to compiled_plan_stream
 * for a comparison of bytes or to digest_compiled_plan and digest_schema for the final text. One
 * test rebuilds a whole stream by hand; the others compare pairs of contracts, search a stream for
 * a fragment, or expect an error. A change to the stream layout breaks the byte tests and also
 * changes the digests of existing plans.
 */
#include "plan/plan_digest.h"

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "encoding/schema_digest_v2.h"
#include "plan_test_util.h"

namespace qv {
namespace {

using arrow::TimeUnit;
using arrow::TypeId;
using test::field;
using test::type_of;
using test::v1_contract;
using test::v2_contract;

// Default schema of the helpers below. id and n are both Int64, so two rules of the same kind can
// differ by column alone, and ts and price carry type parameters besides their type id.
SchemaRef digest_schema_of() {
  return test::schema_of({field("id", type_of(TypeId::Int64)), field("name", type_of(TypeId::Utf8)),
                          field("price", test::decimal_type(5, 2)), field("ts", test::timestamp_type(TimeUnit::Millisecond)),
                          field("v", type_of(TypeId::Utf8View)), field("n", type_of(TypeId::Int64))});
}

std::string plan_text(const std::string& contract, const SchemaRef& schema = digest_schema_of()) {
  return digest_compiled_plan(test::compile_text(contract, schema));
}

std::string stream_of(const std::string& contract, const SchemaRef& schema = digest_schema_of()) {
  return compiled_plan_stream(test::compile_text(contract, schema));
}

// Returns what append_u64 adds to an empty string, so that expected streams can be joined with +.
std::string u64_bytes(uint64_t value) {
  std::string out;
  append_u64(out, value);
  return out;
}

TEST(PlanDigest, TheSingleKernelExample) {
  const SchemaRef schema = test::schema_of({field("id", type_of(TypeId::Int64))});
  const Digest32 schema_v2 = schema_digest_v2(*schema);
  // The count 28 is one more than the 27 visible characters, so the tag's terminating NUL belongs
  // to the stream. Without the count the constructor would stop before it.
  const std::string head_v1 = std::string("quorvalent:compiled-plan:v1", 28);
  // The column name is written as its length, 2, then its bytes, and kind byte 4 for Int64
  // follows. The count 10 is needed because the last literal holds NUL bytes; without it the
  // string would end after the \x04.
  const std::string kernel = u64_bytes(100) + u64_bytes(0) + u64_bytes(2) + "id" + std::string("\x04\0\1\0\0\0\0\0\0\0", 10);
  const std::string schema_bytes(reinterpret_cast<const char*>(schema_v2.data()), 32);
  const std::string columns = R"("columns": {"id": {"not_null": true}})";
  EXPECT_EQ(stream_of(v1_contract(columns), schema), head_v1 + schema_bytes + kernel);
  const std::string head_v2 = std::string("quorvalent:compiled-plan:v2", 28);
  // For the same rules a v2 contract keeps the schema bytes and the kernel, changes the tag and
  // adds 41 zero bytes at the end: a u64, a single byte and a block of 32.
  EXPECT_EQ(stream_of(v2_contract(columns), schema),
            head_v2 + schema_bytes + kernel + u64_bytes(0) + std::string(1, '\0') + std::string(32, '\0'));
  const std::string digest = plan_text(v1_contract(columns), schema);
  // The prefix has 11 characters and the 32 hashed bytes give 64 hex digits, 75 in all.
  EXPECT_EQ(digest.size(), 75u);
  EXPECT_EQ(digest.rfind("qv-plan-v1:", 0), 0u);
  EXPECT_EQ(digest, "qv-plan-v1:" + hex_lower(blake3_digest(head_v1 + schema_bytes + kernel)));
  // The schema digest hashes the 32 schema bytes once more under a tag of its own; 21 again counts
  // the tag's NUL.
  EXPECT_EQ(digest_schema(test::compile_text(v1_contract(columns), schema)),
            "qv-schema-v1:" + hex_lower(blake3_digest(std::string("quorvalent:schema:v1", 21) + schema_bytes)));
}

TEST(PlanDigest, WhatTheContractsSpellingDoesNotChange) {
  // Each pair must compile to the same plan. The order and repeats of allowed values do not count,
  // nor does the order of JSON keys. Bounds are hashed as typed values: at scale 2 both 1.50 and
  // "1.5" become 150, and "+010" becomes 10. An empty references list equals a missing one.
  const std::pair<std::string, std::string> same[] = {
      {v2_contract(R"("columns": {"name": {"allowed": ["b", "a", "c"]}})"),
       v2_contract(R"("columns": {"name": {"allowed": ["c", "b", "a", "a"]}})")},
      {v2_contract(R"("columns": {"price": {"min": 1.50}})"), v2_contract(R"("columns": {"price": {"min": "1.5"}})")},
      {v2_contract(R"("columns": {"id": {"not_null": true}, "name": {"unique": true}},
                      "dataset_rules": {"null_ratio": {"id": {}, "name": {}}})"),
       v2_contract(R"("dataset_rules": {"null_ratio": {"name": {}, "id": {}}},
                      "columns": {"name": {"unique": true}, "id": {"not_null": true}})")},
      {v2_contract(R"("dataset_rules": {"references": []})"), v2_contract("")},
      {v2_contract(R"("columns": {"id": {"max": 10}})"), v2_contract(R"("columns": {"id": {"max": "+010"}})")},
  };
  for (const auto& [a, b] : same) {
    SCOPED_TRACE(a);
    EXPECT_EQ(plan_text(a), plan_text(b));
  }
  // Bounds are typed from their text as written; value-equal spellings give the digest of the short form.
  const SchemaRef numbers = test::schema_of({field("u", type_of(TypeId::UInt64)), field("f", type_of(TypeId::Float64))});
  // The pairs cover negative zero for an unsigned column, a float column and a sum rule, and
  // decimal against exponent notation for small and large floats.
  const std::pair<std::string, std::string> same_value[] = {
      {v2_contract(R"("columns": {"u": {"min": -0}})"), v2_contract(R"("columns": {"u": {"min": 0}})")},
      {v2_contract(R"("columns": {"f": {"min": -0}})"), v2_contract(R"("columns": {"f": {"min": 0}})")},
      {v2_contract(R"("columns": {"f": {"max": 0.000001}})"), v2_contract(R"("columns": {"f": {"max": 1e-6}})")},
      {v2_contract(R"("columns": {"f": {"max": 1000000000000000000000}})"),
       v2_contract(R"("columns": {"f": {"max": 1e21}})")},
      {v2_contract(R"("dataset_rules": {"sum": [{"name": "s", "column": "f", "min": -0}]})"),
       v2_contract(R"("dataset_rules": {"sum": [{"name": "s", "column": "f", "min": 0}]})")},
  };
  for (const auto& [a, b] : same_value) {
    SCOPED_TRACE(a);
    EXPECT_EQ(plan_text(a, numbers), plan_text(b, numbers));
  }
}

TEST(PlanDigest, WhatChangesIt) {
  const std::string r1 = R"({"name": "r1", "compare": {"left": {"column": "id"}, "op": "lt", "right": {"literal": 5}}})";
  const std::string r2 = R"({"name": "r2", "compare": {"left": {"column": "id"}, "op": "gt", "right": {"literal": 1}}})";
  const std::string m1 = R"({"name": "a", "column": "id", "direction": "increasing"})";
  const std::string m2 = R"({"name": "b", "column": "n", "direction": "increasing"})";
  const std::string s1 = R"({"name": "a", "column": "id"})";
  const std::string s2 = R"({"name": "b", "column": "n"})";
  // Rules held in JSON arrays keep their order in the digest, unlike the null_ratio object above,
  // so swapping two of them changes it. The contract version counts even when there are no rules.
  // Patterns count as text: a+ and a{1,} match the same strings but differ here. An empty
  // row_count object is still a rule, so it differs from none.
  const std::pair<std::string, std::string> different[] = {
      {v2_contract(R"("row_rules": [)" + r1 + "," + r2 + "]"), v2_contract(R"("row_rules": [)" + r2 + "," + r1 + "]")},
      {v2_contract(R"("dataset_rules": {"monotonicity": [)" + m1 + "," + m2 + "]}"),
       v2_contract(R"("dataset_rules": {"monotonicity": [)" + m2 + "," + m1 + "]}")},
      {v2_contract(R"("dataset_rules": {"sum": [)" + s1 + "," + s2 + "]}"),
       v2_contract(R"("dataset_rules": {"sum": [)" + s2 + "," + s1 + "]}")},
      {v1_contract(R"("columns": {"id": {"not_null": true}})"), v2_contract(R"("columns": {"id": {"not_null": true}})")},
      {v1_contract(""), v2_contract("")},
      {v2_contract(""), v2_contract(R"("dataset_rules": {"references": [{"name": "r", "columns": ["id"],
                                       "reference": "d", "reference_columns": ["k"]}]})")},
      {v2_contract(R"("max_findings": 100)"), v2_contract(R"("max_findings": 101)")},
      {v2_contract(R"("columns": {"name": {"pattern": "a+"}})"), v2_contract(R"("columns": {"name": {"pattern": "a{1,}"}})")},
      {v2_contract(R"("dataset_rules": {"row_count": {}})"), v2_contract("")},
  };
  for (const auto& [a, b] : different) {
    SCOPED_TRACE(a + " / " + b);
    EXPECT_NE(plan_text(a), plan_text(b));
  }
  // max_findings moves the plan digest, as the table shows, but must leave the schema digest
  // alone, since that depends on the schema.
  const SchemaRef schema = digest_schema_of();
  EXPECT_EQ(digest_schema(test::compile_text(v2_contract(R"("max_findings": 100)"), schema)),
            digest_schema(test::compile_text(v2_contract(R"("max_findings": 101)"), schema)));
}

TEST(PlanDigest, KernelDetails) {
  // A kernel with only max_length feeds the length tag, byte 0 and byte 1 with the value.
  const std::string lengths = stream_of(v2_contract(R"("columns": {"name": {"max_length": 7}})"));
  // The count 35 takes in the tag's NUL. The '\0' added after it is a further byte, so two zero
  // bytes stand in a row before the 1.
  const std::string expected_lengths = std::string("quorvalent:compiled-plan:length:v1", 35) + '\0' + '\1' + u64_bytes(7);
  EXPECT_NE(lengths.find(expected_lengths), std::string::npos);
  // A Utf8View column hashes kind byte 21 and a millisecond Timestamp 14, the u64 11 and "Millisecond".
  const std::string view = stream_of(v2_contract(R"("columns": {"v": {"not_null": true}})"));
  // Searching for the name's length, the name and the kind byte together avoids a chance match on
  // a lone "v" or 0x15 elsewhere in the stream.
  EXPECT_NE(view.find(u64_bytes(1) + "v" + '\x15'), std::string::npos);
  const std::string ts = stream_of(v2_contract(R"("columns": {"ts": {"not_null": true}})"));
  EXPECT_NE(ts.find(u64_bytes(2) + "ts" + '\x0e' + u64_bytes(11) + "Millisecond"), std::string::npos);
}

TEST(PlanDigest, UnsupportedSchemaTypesPassThrough) {
  const SchemaRef schema = test::schema_of({field("id", type_of(TypeId::Int64)), field("h", type_of(TypeId::Float16))});
  // Compiling stays outside error_of: a plan over a schema with a Float16 column must compile, and
  // only the digest calls may fail. No rule names h, so the error comes from hashing the schema as
  // a whole.
  const CompiledPlan plan = test::compile_text(v1_contract(R"("columns": {"id": {"not_null": true}})"), schema);
  // Both functions have to share one signature for this list to deduce a single pointer type.
  for (auto digest : {digest_schema, digest_compiled_plan}) {
    const std::optional<EngineError> error = test::error_of([&] { (void)digest(plan); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->variant(), ErrorVariant::UnsupportedType);
    EXPECT_EQ(error->code(), ErrorCode::UnsupportedType);
    EXPECT_EQ(error_message(*error), "Unsupported Arrow type `Float16` for canonical fingerprinting");
  }
}

}  // namespace
}  // namespace qv
