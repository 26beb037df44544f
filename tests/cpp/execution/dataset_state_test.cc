// Dataset-rule state over a compiled plan: when its temporary directory exists, and that no failure of the
// build, the update or the evaluation leaves the directory or a run file behind.
#include <gtest/gtest.h>

#include "contract/contract_document.h"
#include "execution/column_arrays.h"
#include "execution/dataset_evaluation.h"
#include "execution/dataset_state.h"
#include "execution/test_batch.h"

namespace qv {
namespace {

using arrow::TypeId;
using test::fixed_array;
using test::ScratchTmp;
using test::TestArray;
using test::TestBatch;

// Columns c0 (Int64) and c1 (Utf8) over `rows` rows: c0 = row % 50, c1 a text per row % 3.
std::unique_ptr<TestBatch> batch_of(int64_t rows) {
  std::vector<std::optional<int64_t>> ints;
  std::vector<std::optional<std::string>> texts;
  for (int64_t i = 0; i < rows; ++i) {
    // 50 and 3 share no factor, so the pair (c0, c1) first repeats after 150 rows: row 150 gives
    // (0, "a") as row 0 does. The duplicate count in NothingOnDiskOutlivesARun rests on this.
    ints.push_back(i % 50);
    texts.push_back(std::string(1, static_cast<char>('a' + i % 3)));
  }
  std::vector<std::unique_ptr<TestArray>> columns;
  columns.push_back(fixed_array<int64_t>(TypeId::Int64, ints));
  columns.push_back(test::utf8_array(texts));
  return std::make_unique<TestBatch>(std::move(columns));
}

// The rules are spliced into the contract as JSON text, so they must form a complete object.
// Compiling against the batch's schema lets them name c0 and c1.
CompiledPlan plan_of(const std::string& rules, const TestBatch& batch) {
  const std::string text = R"({"version": "quorvalent.contract.v2", "columns": {}, "dataset_rules": )" + rules + "}";
  return compile_contract(parse_contract_document(text), batch.schema);
}

// Three of these rules need a store of exact values: the distinct count of c0, the distinct ratio
// of c1 and the composite key. The row count needs none. The memory limits further down are worked
// out from these three.
const char* kStoreRules = R"({"row_count": {"max": 1}, "distinct_count": {"c0": {"max": 1}},
    "distinct_ratio": {"c1": {"min": 0.5}}, "composite_unique": [{"name": "k", "columns": ["c0", "c1"]}]})";

TEST(DatasetState, ADirectoryOnlyForStoresThatMaySpill) {
  const auto batch = batch_of(4);
  struct Case {
    const char* rules;
    bool in_memory;
    bool directory;
  };
  // The first two cases share their rules and differ in the in-memory flag, which alone takes the
  // directory away. An empty conditional_unique list asks for no store, and neither do sums,
  // dominant values or null ratios.
  const Case cases[] = {
      {kStoreRules, false, true},
      {kStoreRules, true, false},
      {R"({"conditional_unique": []})", false, false},
      {R"({"conditional_unique": [{"name": "cq", "columns": ["c1"], "when": {"left": {"column": "c0"}, "op": "gt",
          "right": {"literal": 0}}}]})", false, true},
      {R"({"sum": [{"name": "s", "column": "c0"}], "max_dominant_value_ratio": [{"name": "d", "column": "c1",
          "max": 1}], "null_ratio": {"c0": {"max": 0}}})", false, false},
  };
  for (const Case& c : cases) {
    ScratchTmp tmp;
    const CompiledPlan plan = plan_of(c.rules, *batch);
    const ResourceAccount account = root_account(ResourceLimits{});
    {
      DatasetState state = build_dataset_state(plan, account, std::nullopt, CancelFlag(), c.in_memory);
      EXPECT_EQ(tmp.entries(), 0u) << c.rules;  // the directory is made by a first spill, if any
      // temp_dir holding a value means that a spill has somewhere to go; nothing has been created
      // on disk at this point, as the check before shows.
      EXPECT_EQ(state.temp_dir.has_value(), c.directory);
    }
    // The inner block has ended, so the state is already destroyed when the entries are counted
    // again.
    EXPECT_EQ(tmp.entries(), 0u);
  }
}

TEST(DatasetState, BuildMakesOneStorePerColumnAndRuleOnChildAccounts) {
  ScratchTmp tmp;
  const auto batch = batch_of(4);
  // c1 is named first and by two rules, c0 by one. The state still lists c0 first, in schema
  // order, and joins the two rules on c1 into one entry that carries both ranges.
  const CompiledPlan plan = plan_of(R"({"distinct_ratio": {"c1": {"max": 1}, "c0": {"max": 1}},
      "distinct_count": {"c1": {"min": 1}}})", *batch);
  const ResourceAccount account = root_account(ResourceLimits{});
  DatasetState state = build_dataset_state(plan, account, std::nullopt, CancelFlag(), false);
  ASSERT_EQ(state.distinct_columns.size(), 2u);
  EXPECT_EQ(state.distinct_columns[0].index, 0u);
  EXPECT_FALSE(state.distinct_columns[0].count_range);
  EXPECT_EQ(state.distinct_columns[1].column, "c1");
  EXPECT_TRUE(state.distinct_columns[1].count_range && state.distinct_columns[1].ratio_range);
  // Each store reserved its samples on its own node, and so on the run's.
  EXPECT_EQ(state.distinct_columns[0].account.memory_used(), 100u * 16);
  // One store reserves 100 samples of 16 bytes, 1,600 in all. The run's account shows 3,200 and
  // not 4,800 because the two rules on c1 share a store.
  EXPECT_EQ(account.memory_used(), 2u * 100 * 16);
}

TEST(DatasetState, AnEmptyBatchChangesNothing) {
  const auto empty = batch_of(0);
  // The limits are so tight that a single counted row would show: batch_of fills both columns, so
  // one row would already break exactly_one and the exact distinct count of 0.
  const CompiledPlan plan = plan_of(R"({"null_ratio": {"c0": {"max": 0}}, "max_dominant_value_ratio":
      [{"name": "d", "column": "c1", "max": 0}], "distinct_count": {"c0": {"exact": 0}},
      "mutually_exclusive": [{"name": "mx", "columns": ["c0", "c1"], "mode": "exactly_one"}]})", *empty);
  const ResourceAccount account = root_account(ResourceLimits{});
  FindingsSink sink = new_findings_sink(account, 100, 0);
  DatasetState state = build_dataset_state(plan, account, std::nullopt, CancelFlag(), true);
  update_dataset_state(state, *empty->batch, 7, sink);
  EXPECT_EQ(state.null_counts[0], 0u);
  EXPECT_EQ(state.dominant_values[0].rows, 0u);
  EXPECT_TRUE(state.dominant_values[0].counts.empty());
  // With zero rows the ratio rules have nothing to divide by, and they must report no violation.
  evaluate_dataset_state(std::move(state), 0, sink);
  EXPECT_EQ(sink.violation_count(), 0u);
}

// The run's own loop: build, fold every batch, evaluate; `before_evaluation` runs between the last two.
template <class BeforeEvaluation>
void run_state(const CompiledPlan& plan, const ResourceLimits& limits, const std::vector<const TestBatch*>& batches,
               FindingsSink& sink, const CancelFlag& cancel, BeforeEvaluation&& before_evaluation) {
  const ResourceAccount account = root_account(limits);
  DatasetState state = build_dataset_state(plan, account, 8, cancel, false);
  // Serves both as the first row number of the next batch and, after the loop, as the total for
  // the evaluation: two batches of 200 start at 0 and 200 and end at 400.
  uint64_t rows = 0;
  for (const TestBatch* batch : batches) {
    update_dataset_state(state, *batch->batch, rows, sink);
    rows += static_cast<uint64_t>(batch->batch->num_rows());
  }
  // Not reached when the build or an update throws, so the caller's own record then keeps its
  // initial value.
  before_evaluation();
  // The state is moved into the evaluation, while the sink belongs to the caller, so findings
  // recorded before an exception can still be read.
  evaluate_dataset_state(std::move(state), rows, sink);
}

TEST(DatasetState, NothingOnDiskOutlivesARun) {
  const auto big = batch_of(200);
  const CompiledPlan plan = plan_of(kStoreRules, *big);
  struct Case {
    const char* name;
    ResourceLimits limits;
    bool cancel_before_evaluation;
    std::optional<ErrorCode> error;
    size_t entries_before_evaluation = 0;  //!< the directory, once a store spilled
  };
  ResourceLimits build_refused;  // the third store's samples do not fit
  // Room for two stores of 1,600 bytes and 100 more, 3,300 in all. The third reservation would
  // need 4,800, so the build fails with two stores already made.
  build_refused.max_memory_bytes = 2 * 100 * 16 + 100;
  ResourceLimits spill_refused;  // a spill refused once run files exist: memory short enough for the stores to spill
  spill_refused.max_temp_bytes = 2000;
  // All three stores fit, with 4,096 bytes left for values. The updates outgrow that and spill,
  // and then the 2,000 bytes of temporary space run out.
  spill_refused.max_memory_bytes = 3 * 100 * 16 + 4096;
  ResourceLimits spilled = spill_refused;
  // Keeps the tight memory, so the stores still spill, but restores the default temporary space so
  // that the spill succeeds.
  spilled.max_temp_bytes = ResourceLimits{}.max_temp_bytes;
  const Case cases[] = {
      {"success", ResourceLimits{}, false, std::nullopt},
      {"success after spilling", spilled, false, std::nullopt, 1},
      {"build", build_refused, false, ErrorCode::ResourceLimit},
      {"update", spill_refused, false, ErrorCode::ResourceLimit},
      {"evaluation", ResourceLimits{}, true, ErrorCode::Cancelled},
      {"evaluation after spilling", spilled, true, ErrorCode::Cancelled, 1},
  };
  for (const Case& c : cases) {
    ScratchTmp tmp;
    const CancelFlag cancel;
    // The sink has an account of its own with default limits, so the limits of a case bear on the
    // state and not on the recording of findings.
    FindingsSink sink = new_findings_sink(root_account(ResourceLimits{}), 100, 0);
    size_t entries_before_evaluation = 0;
    try {
      run_state(plan, c.limits, {big.get(), big.get()}, sink, cancel, [&] {
        entries_before_evaluation = tmp.entries();
        // The flag is set after the last update, so the evaluation is the first step that can
        // notice it.
        if (c.cancel_before_evaluation) cancel.set();
      });
      EXPECT_FALSE(c.error) << c.name;
      // The 3 stands for 400 rows over 1, 50 distinct c0 values over 1, and a c1 ratio of 3 / 400
      // under 0.5. The 400 rows hold 150 distinct pairs, so 250 repeat a key, which makes 253.
      EXPECT_EQ(sink.violation_count(), 3u + 2 * 200 - 150);  // row_count, distinct_count and the duplicate keys
    } catch (const EngineError& error) {
      ASSERT_TRUE(c.error) << c.name << ": " << error.text();
      EXPECT_EQ(error.code(), *c.error) << c.name;
    }
    // The directory count is compared just for runs that got as far as the evaluation; a refused
    // build or update never takes it.
    if (!c.error || c.cancel_before_evaluation) {
      EXPECT_EQ(entries_before_evaluation, c.entries_before_evaluation) << c.name;
    }
    if (c.cancel_before_evaluation) {
      // The row_count verdict comes before the first store is finished, and stays recorded.
      EXPECT_EQ(sink.findings().size(), 1u);
      EXPECT_EQ(sink.findings()[0].rule, "row_count");
    }
    // run_state has returned or thrown by now, so its state is gone on either path and must have
    // taken directory and run files with it.
    EXPECT_EQ(tmp.entries(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace qv
