/*
 * Pins down what a caller can read from an EngineError: variant, numeric code, code text, display
 * text, path, column and cause. Errors are built through the named factories and read back through
 * error_code, code_text and error_message, so a renumbered code or a reworded message fails here.
 * One table ties factories to codes and a second ties code numbers to texts, so a changed code has
 * to be changed in both. The column test goes through naming_column, which runs a callable and may
 * add a column name to an error on its way out.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// One row: an error and what must be read back from it. The code is a plain int, so moving an
// enumerator to another number fails the row even though its name is unchanged.
struct Case {
  EngineError error;
  ErrorVariant variant;
  int code;
  const char* code_text;
  const char* display;
};

// A code alone does not tell the variant: Json, InvalidContract and Review all give 2, and Utf8
// and CorruptData both give 17. Contract is the one whose code comes in as an argument.
TEST(EngineError, EveryVariantHasItsCodeAndDisplayText) {
  const Case cases[] = {
      {EngineError::contract(ErrorCode::ContractUnknownField, "unknown field `x`", "$.x"), ErrorVariant::Contract, 3,
       "QV_CONTRACT_UNKNOWN_FIELD", "unknown field `x`"},
      {EngineError::arrow("bad buffer"), ErrorVariant::Arrow, 0, "QV_ARROW", "bad buffer"},
      {EngineError::io("No such file"), ErrorVariant::Io, 1, "QV_IO", "No such file"},
      {EngineError::regex("missing )"), ErrorVariant::Regex, 4, "QV_CONTRACT_INVALID_BOUND", "missing )"},
      {EngineError::regex_too_large(10485760), ErrorVariant::Regex, 4, "QV_CONTRACT_INVALID_BOUND",
       "Compiled regex exceeds size limit of 10485760 bytes."},
      {EngineError::json("expected value", 3, 7), ErrorVariant::Json, 2, "QV_CONTRACT_INVALID_JSON",
       "expected value at line 3 column 7"},
      {EngineError::json("EOF while parsing"), ErrorVariant::Json, 2, "QV_CONTRACT_INVALID_JSON", "EOF while parsing"},
      {EngineError::utf8("ab\xff", 2, 1), ErrorVariant::Utf8, 17, "QV_CORRUPT_PARTITION",
       "invalid utf-8 sequence of 1 bytes from index 2"},
      {EngineError::utf8("ab\xe2", 2, std::nullopt), ErrorVariant::Utf8, 17, "QV_CORRUPT_PARTITION",
       "incomplete utf-8 byte sequence from index 2"},
      {EngineError::invalid_contract("bad mode"), ErrorVariant::InvalidContract, 2, "QV_CONTRACT_INVALID_JSON",
       "bad mode"},
      {EngineError::review("bad report"), ErrorVariant::Review, 2, "QV_CONTRACT_INVALID_JSON", "bad report"},
      {EngineError::missing_column("id"), ErrorVariant::MissingColumn, 12, "QV_MISSING_COLUMN",
       "Key column `id` is missing"},
      {EngineError::unsupported_type("composite uniqueness for Float16"), ErrorVariant::UnsupportedType, 13,
       "QV_UNSUPPORTED_TYPE", "Unsupported Arrow type `composite uniqueness for Float16` for canonical fingerprinting"},
      {EngineError::schema_mismatch("column 0 differs"), ErrorVariant::SchemaMismatch, 11, "QV_SCHEMA_MISMATCH",
       "Schemas differ; column 0 differs"},
      {EngineError::duplicate_key("7"), ErrorVariant::DuplicateKey, 14, "QV_DUPLICATE_KEY",
       "Duplicate key `7`; diff keys must be unique"},
      {EngineError::no_key_columns(), ErrorVariant::NoKeyColumns, 15, "QV_NO_KEY_COLUMNS",
       "At least one key column is required"},
      {corrupt_data_error("Exact run checksum mismatch"), ErrorVariant::CorruptData, 17, "QV_CORRUPT_PARTITION",
       "Exact run checksum mismatch"},
      {EngineError::invalid_receipt("bad receipt"), ErrorVariant::InvalidReceipt, 19, "QV_RECEIPT_INVALID",
       "bad receipt"},
      {EngineError::resource_limit("memory", 4096, 1000, 2048), ErrorVariant::ResourceLimit, 16, "QV_RESOURCE_LIMIT",
       "Resource limit exceeded for memory: requested 4096 with 1000 used and 2048 allowed"},
      {EngineError::cancelled(), ErrorVariant::Cancelled, 22, "QV_CANCELLED", "Operation cancelled"},
  };
  for (const Case& c : cases) {
    // The checks below carry on after a failure, and without this trace their output would not say
    // which row failed.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.variant(), c.variant);
    EXPECT_EQ(static_cast<int>(error_code(c.error)), c.code);
    EXPECT_STREQ(code_text(error_code(c.error)), c.code_text);
    EXPECT_EQ(error_message(c.error), c.display);
  }
}

// The position in the array is the code's number: QV_ARROW is 0 and QV_CANCELLED is 22. A code
// inserted in the middle shifts the numbers of those after it.
TEST(EngineError, CodeTextsFollowTheTable) {
  const char* expected[] = {
      "QV_ARROW", "QV_IO", "QV_CONTRACT_INVALID_JSON", "QV_CONTRACT_UNKNOWN_FIELD", "QV_CONTRACT_INVALID_BOUND",
      "QV_CONTRACT_INVALID_RATIO", "QV_CONTRACT_INVALID_TYPE", "QV_DRAFT_CONTRACT", "QV_CONTRACT_DUPLICATE_RULE",
      "QV_CONTRACT_TYPE_MISMATCH", "QV_REFERENCE_UNBOUND", "QV_SCHEMA_MISMATCH", "QV_MISSING_COLUMN",
      "QV_UNSUPPORTED_TYPE", "QV_DUPLICATE_KEY", "QV_NO_KEY_COLUMNS", "QV_RESOURCE_LIMIT", "QV_CORRUPT_PARTITION",
      "QV_FINGERPRINT_VERSION", "QV_RECEIPT_INVALID", "QV_RECEIPT_INVALID_SIGNATURE",
      "QV_RECEIPT_UNTRUSTED_SIGNER", "QV_CANCELLED"};
  // Must stop the test, not just record a failure: with more codes than texts the loop would read
  // past the end of the array.
  ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), static_cast<size_t>(kErrorCodeCount));
  for (int i = 0; i < kErrorCodeCount; ++i) EXPECT_STREQ(code_text(static_cast<ErrorCode>(i)), expected[i]);
}

// The path travels beside the message, so a caller that wants to show it has to read path() as
// well. An error built without one holds no value, which is not the same as an empty path.
TEST(EngineError, ContractPathIsNotPartOfTheDisplayText) {
  auto with_path = EngineError::contract(ErrorCode::ContractInvalidJson, "bad", "$.columns.a");
  auto without = EngineError::contract(ErrorCode::ContractInvalidJson, "bad");
  EXPECT_EQ(error_message(with_path), error_message(without));
  EXPECT_EQ(with_path.path().value(), "$.columns.a");
  EXPECT_FALSE(without.path().has_value());
}

TEST(EngineError, NamingColumnTagsOnlyTypeErrorsThatNameNoColumn) {
  // The innermost caller that knows the column wins, and the display text stays the type's alone.
  try {
    // The throw reaches the inner naming_column first, which adds its name; the outer one then
    // sees an error that already has a column and must leave it alone.
    naming_column("outer", [] { naming_column("inner", [] { throw EngineError::unsupported_type("Float16"); }); });
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.column(), "inner");
    EXPECT_EQ(error_message(error), error_message(EngineError::unsupported_type("Float16")));
  }
  // Other errors pass untouched, among them the compile errors coded UnsupportedType, whose messages name it.
  for (const EngineError& thrown : {EngineError::io("disk"), EngineError::contract(ErrorCode::UnsupportedType, "m")}) {
    // Tagging goes by variant and not by code: the second error has the code UnsupportedType but
    // the variant Contract, so a test on the code alone would tag it.
    try {
      naming_column("c", [&] { throw thrown; });
      FAIL();
    } catch (const EngineError& error) {
      EXPECT_FALSE(error.column().has_value());
    }
  }
  // Without a throw the callable's own result comes back, so a call can be wrapped in place.
  EXPECT_EQ(naming_column("c", [] { return 7; }), 7);
}

// Whether there is a cause follows the variant. Utf8 and CorruptData share code 17 yet differ
// here, so it cannot be worked out from the code.
TEST(EngineError, OnlyWrappingVariantsHaveACause) {
  EXPECT_TRUE(EngineError::io("x").has_cause());
  EXPECT_TRUE(EngineError::json("x").has_cause());
  EXPECT_TRUE(EngineError::utf8("x", 0, 1).has_cause());
  EXPECT_FALSE(EngineError::corrupt_data("x").has_cause());
  EXPECT_FALSE(EngineError::cancelled().has_cause());
  EXPECT_STREQ(variant_name(ErrorVariant::ResourceLimit), "ResourceLimit");
}

}  // namespace
}  // namespace qv
