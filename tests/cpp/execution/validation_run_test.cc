// The validation run where Python cannot reach it: the cancel flag against the items a reader yields, a reader
// whose schema is not the compiled one, the fingerprint folded in along the way, and the account left empty.
#include "execution/validation_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/contract_document.h"
#include "encoding/fingerprint_stream.h"
#include "execution/bound_streams.h"

namespace qv {
namespace {

using test::BatchCells;
using test::Cells;

const char* kNotNull = R"({"version": "quorvalent.contract.v2", "columns": {"x": {"not_null": true, "unique": true}}})";

CompiledPlan plan_for(const arrow::StreamReader& reader, const char* text = kNotNull) {
  return compile_contract(parse_contract_document(text), reader.schema());
}

arrow::StreamReader x_stream(const std::vector<BatchCells>& batches, const char* format = "l") {
  return test::owned_stream(test::cells_stream({{"x", format}}, batches));
}

ErrorCode error_of(arrow::StreamReader reader, const CompiledPlan& plan, const RunOptions& options) {
  try {
    run_validation(std::move(reader), plan, options, false, {});
  } catch (const EngineError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no error";
  return ErrorCode::Arrow;
}

TEST(ValidationRun, CancelFlagIsTestedWhenAnItemArrives) {
  RunOptions options;
  options.cancel.set();
  // A set flag wins over the read error of the first item.
  ArrowArrayStream failing = test::cells_stream({{"x"}}, {{{1}}});
  arrow::testing::storage_of(failing).fail_next_at = 0;
  arrow::StreamReader failing_reader = test::owned_stream(failing);
  const CompiledPlan plan = plan_for(failing_reader);
  EXPECT_EQ(error_of(std::move(failing_reader), plan, options), ErrorCode::Cancelled);
  EXPECT_EQ(error_of(x_stream({{{1}}}), plan, options), ErrorCode::Cancelled);
  // A stream that yields nothing finishes, flag or not, and every end phase still runs.
  const RunResult result = run_validation(x_stream({}), plan, options, false, {});
  EXPECT_EQ(result.report.rows, 0u);
  EXPECT_EQ(result.report.evaluated_columns, std::vector<uint64_t>{0});
  EXPECT_TRUE(result.report.valid);
  // Without the flag the read error is the stream's own.
  ArrowArrayStream failing_again = test::cells_stream({{"x"}}, {{{1}}});
  arrow::testing::storage_of(failing_again).fail_next_at = 1;
  EXPECT_EQ(error_of(test::owned_stream(failing_again), plan, RunOptions{}), ErrorCode::Arrow);
}

TEST(ValidationRun, ReaderSchemaMustBeTheCompiledOne) {
  const CompiledPlan plan = plan_for(x_stream({}));
  try {
    run_validation(x_stream({{{1}}}, "i"), plan, RunOptions{}, false, {});
    FAIL() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), ErrorCode::SchemaMismatch);
    EXPECT_EQ(error_message(e), "Schemas differ; reader schema differs from the schema used to compile the contract");
  }
}

TEST(ValidationRun, FingerprintAndAbsoluteRowsAcrossBatches) {
  const std::vector<BatchCells> batches = {{Cells{1, std::nullopt, 3}}, {Cells{4, 1, std::nullopt, 7, 8}}};
  const CompiledPlan plan = plan_for(x_stream({}));
  const RunResult result = run_validation(x_stream(batches), plan, RunOptions{}, true, {});
  ASSERT_TRUE(result.fingerprint.has_value());
  const DatasetFingerprint expected = fingerprint_stream(x_stream(batches), FingerprintVersion::V2);
  EXPECT_EQ(result.fingerprint->digest, expected.digest);
  EXPECT_EQ(result.fingerprint->rows, 8u);
  std::vector<std::pair<std::string, uint64_t>> findings;
  for (const Finding& f : result.report.findings) findings.emplace_back(std::string(f.rule), f.row.value_or(~0ull));
  const std::vector<std::pair<std::string, uint64_t>> want = {{"not_null", 1}, {"not_null", 5}, {"unique", 4}};
  EXPECT_EQ(findings, want);
  EXPECT_EQ(result.report.evaluated_columns, std::vector<uint64_t>{6});
  EXPECT_FALSE(run_validation(x_stream(batches), plan, RunOptions{}, false, {}).fingerprint.has_value());
}

TEST(ValidationRun, AReferenceRuleWithoutItsDatasetFailsTheRun) {
  const char* text = R"({"version": "quorvalent.contract.v2", "columns": {}, "dataset_rules": {"references": [
      {"name": "fk", "columns": ["x"], "reference": "dim", "reference_columns": ["x"]}]}})";
  const CompiledPlan plan = plan_for(x_stream({}), text);
  EXPECT_EQ(error_of(x_stream({}), plan, RunOptions{}), ErrorCode::ReferenceUnbound);
}

}  // namespace
}  // namespace qv
