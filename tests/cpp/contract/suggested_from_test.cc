/*
 * Checks read_suggested_from, which turns a JSON block into an optional SuggestedFromAst: null
 * gives no block, an object or array gives a filled one, and other shapes are refused with an
 * exact message. The same object and array spellings also apply to the entries of its nested
 * `review` list.
 */
#include "contract/suggested_from.h"

#include <gtest/gtest.h>

#include "contract/reader_test_util.h"

namespace qv {
namespace {

using test::ErrorCase;
using test::expect_reader_errors;
using test::json;

TEST(SuggestedFrom, ObjectAndArrayForms) {
  EXPECT_FALSE(read_suggested_from(json("null")).has_value());

  // The fingerprint is taken as free text without a format check, and an omitted `review` becomes
  // an empty list.
  auto block = read_suggested_from(json(R"({"quorvalent_version": "0.1", "dataset_fingerprint": "not a fingerprint",
      "rows_observed": 10, "uniqueness_inferred": true})"));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->quorvalent_version, "0.1");
  EXPECT_EQ(block->rows_observed, 10u);
  EXPECT_TRUE(block->review.empty());

  // One list may mix object entries and array entries; in an array the column comes before the
  // reason.
  block = read_suggested_from(json(R"({"quorvalent_version": "0.7.2", "dataset_fingerprint": "qv-fp-v1:00",
      "rows_observed": 3, "uniqueness_inferred": false,
      "review": [{"column": "ts", "reason": "timestamp_range_omitted"}, ["n", "monotonic_range_omitted"]]})"));
  ASSERT_EQ(block->review.size(), 2u);
  EXPECT_EQ(block->review[0], (SuggestedReviewAst{"ts", "timestamp_range_omitted"}));
  EXPECT_EQ(block->review[1], (SuggestedReviewAst{"n", "monotonic_range_omitted"}));

  // Four elements suffice because only the fifth, `review`, has a default.
  block = read_suggested_from(json(R"(["0.7.2", "qv-fp-v1:00", 10, true])"));
  EXPECT_EQ(block, (SuggestedFromAst{"0.7.2", "qv-fp-v1:00", 10, true, {}}));
}

TEST(SuggestedFrom, Refusals) {
  // The order here matters, since it is part of the compared message.
  const char* kBlockList =
      "one of `quorvalent_version`, `dataset_fingerprint`, `rows_observed`, `uniqueness_inferred`, `review`";
  const std::string notes = std::string("unknown field `notes`, expected ") + kBlockList;
  const std::string a = std::string("unknown field `a`, expected ") + kBlockList;
  // Members present are checked before absent ones are reported, so a numeric dataset_fingerprint
  // alone gives a type error. Among absent ones the first declared is named: without both
  // quorvalent_version and rows_observed, the former appears. `a` sorts before
  // `dataset_fingerprint`, so the unknown field is reported first.
  const ErrorCase cases[] = {
      {R"({"quorvalent_version": "v", "dataset_fingerprint": "f", "rows_observed": 1, "uniqueness_inferred": true,
          "review": null})",
       "invalid type: null, expected a sequence"},
      {R"({"dataset_fingerprint": "f", "uniqueness_inferred": true})", "missing field `quorvalent_version`"},
      {R"({"quorvalent_version": "v", "dataset_fingerprint": "f", "uniqueness_inferred": true})",
       "missing field `rows_observed`"},
      {R"({"notes": 1})", notes.c_str()},
      {R"({"a": 1, "dataset_fingerprint": 5})", a.c_str()},
      {R"({"dataset_fingerprint": 5})", "invalid type: number, expected a string"},
      {R"({"uniqueness_inferred": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"rows_observed": 1.5})", "invalid number"},
      {R"({"rows_observed": -1})", "invalid number"},
      {R"(["v", "f", 10])", "invalid length 3, expected struct SuggestedFromAst with 5 elements"},
      {R"(["v", "f", 10, true, [], 1])", "invalid length 6, expected fewer elements in array"},
      {R"("v")", "invalid type: string \"v\", expected struct SuggestedFromAst"},
      {R"(["v", "f", 1, true, [{"column": "c", "reason": "r", "severity": 1}]])",
       "unknown field `severity`, expected `column` or `reason`"},
      {R"(["v", "f", 1, true, [{"reason": "r"}]])", "missing field `column`"},
      {R"(["v", "f", 1, true, [["c"]]])", "invalid length 1, expected struct SuggestedReviewAst with 2 elements"},
      {R"(["v", "f", 1, true, [["c", "r", "x"]]])", "invalid length 3, expected fewer elements in array"},
      {R"(["v", "f", 1, true, [7]])", "invalid type: number, expected struct SuggestedReviewAst"},
  };
  expect_reader_errors(read_suggested_from, cases);
}

}  // namespace
}  // namespace qv
