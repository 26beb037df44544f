// Partitioned runs: the merge of partition reports, the row-local test, the threaded run against one run over
// the same rows, which partition's error wins, and workers that fault or cannot be started.
#include "execution/partitioned_run.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "contract/contract_document.h"
#include "execution/bound_streams.h"

namespace qv {
namespace {

using test::BatchCells;
using test::Cells;

// Checks that validating a dataset in partitions gives the report of one run over the same rows in
// order. Some tests merge hand-built reports; others compile a small JSON contract, run in-memory
// Arrow streams on a chosen number of threads and compare reports or error texts. Plans that judge
// each row alone can be split and merged, while plans such as uniqueness need the whole dataset.
// The read counter, release counter and fault setting are shared by all tests, so the tests reset
// them or compare differences.
constexpr uint64_t kMax = UINT64_MAX;

// Row-local: column checks only.
const char* kRowLocal =
    R"({"version": "quorvalent.contract.v2", "columns": {"x": {"not_null": true, "min": 0, "max": 40}}})";
// Uniqueness depends on rows in other partitions, so this plan cannot be judged partition by
// partition.
const char* kUnique = R"({"version": "quorvalent.contract.v2", "columns": {"x": {"unique": true}}})";

// A stream of column x whose reads are safe from any thread (no shared call counter).
arrow::StreamReader x_stream(const std::vector<BatchCells>& batches, const char* format = "l") {
  ArrowArrayStream raw = test::cells_stream({{"x", format}}, batches);
  raw.get_next = arrow::testing::stream_get_next;
  return test::owned_stream(raw);
}

// Fails on the first read, so the batch it holds is never delivered. The text set here is what the
// tests expect to come back in the error.
arrow::StreamReader failing_stream(const std::string& text) {
  ArrowArrayStream raw = test::cells_stream({{"x"}}, {{{1}}});
  raw.get_next = arrow::testing::stream_get_next;
  arrow::testing::storage_of(raw).fail_next_at = 0;
  arrow::testing::storage_of(raw).error = text;
  return test::owned_stream(raw);
}

// The schema comes from an empty stream with the default format "l", which is int64 in the Arrow C
// interface. Partitions run against this plan must have that same schema.
CompiledPlan plan_for(const char* text) { return compile_contract(parse_contract_document(text), x_stream({}).schema()); }

RunOptions with_threads(uint64_t threads, uint64_t max_samples = 100) {
  RunOptions options;
  options.threads = threads;
  options.limits.max_samples = max_samples;
  return options;
}

using Row = std::tuple<std::string, std::string, uint64_t, std::string>;

// Findings without a row get kMax, so that whole lists can be compared as plain tuples.
std::vector<Row> rows_of(const ValidationReport& report) {
  std::vector<Row> rows;
  for (const Finding& f : report.findings)
    rows.emplace_back(std::string(f.rule), f.column, f.row.value_or(kMax), f.message);
  return rows;
}

// Turns the outcome of a call into one string. Engine errors give their own message and other
// runtime errors get the prefix "internal: ", so a test can tell a refused or failed validation
// from a broken worker. Other exception types pass through and fail the test.
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const EngineError& e) {
    return error_message(e);
  } catch (const std::runtime_error& e) {
    return std::string("internal: ") + e.what();
  }
  return "no error";
}

// The message carries the local row, so a finding stays recognisable after the merge has shifted
// its row number.
Finding finding(uint64_t row) { return Finding{"min", "x", row, "m" + std::to_string(row)}; }

// The violation count is separate from the findings, because a report can count more violations
// than it keeps.
ValidationReport partition_report(uint64_t rows, std::vector<Finding> findings, uint64_t violations) {
  ValidationReport report;
  report.rows = rows;
  report.findings = std::move(findings);
  report.violation_count = violations;
  report.evaluated_columns = {rows};
  report.evaluated_indices = {0};
  return report;
}

TEST(PartitionMerge, RowsOffsetCapAndTruncation) {
  struct Case {
    uint64_t cap;
    std::vector<ValidationReport> reports;
    std::vector<std::optional<uint64_t>> rows;  // of the merged findings
    uint64_t violations;
    bool truncated;
  };
  // Stands for a dataset-level finding, which has no row for the merge to shift.
  auto row_less = [] { return Finding{"row_count", "$dataset", std::nullopt, "r"}; };
  std::vector<Case> cases;
  // 3, 0 and 5 rows, a finding at local row 0 of the third; a finding without a row stays without.
  cases.push_back({100,
                   {partition_report(3, {finding(2)}, 1), partition_report(0, {}, 0),
                    partition_report(5, {finding(0), row_less()}, 2)},
                   {2, 3, std::nullopt}, 3, false});
  // Cap 2 over 1, 3 and 2 violations: partition 0's finding, then partition 1's first.
  cases.push_back({2,
                   {partition_report(4, {finding(1)}, 1), partition_report(4, {finding(0), finding(1), finding(2)}, 3),
                    partition_report(4, {finding(0), finding(3)}, 2)},
                   {1, 4}, 6, true});
  // Cap 0: nothing kept, truncated exactly when something was counted.
  cases.push_back({0, {partition_report(2, {}, 0), partition_report(2, {}, 0)}, {}, 0, false});
  cases.push_back({0, {partition_report(2, {}, 0), partition_report(2, {finding(1)}, 1)}, {}, 1, true});
  for (size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    // Each partition's rows are shifted by the row counts before it. In the first case the offsets
    // are 0, 3 and 3, so local row 0 of the third becomes 3. In the cap 2 case they are 0, 4 and
    // 8: local row 1 stays 1, local row 0 of the second becomes 4, and the cap is then full. The
    // counts still add up to 1 + 3 + 2 = 6.
    const ValidationReport merged = merge_partition_reports(std::move(c.reports), c.cap, ResourceLimits{});
    std::vector<std::optional<uint64_t>> rows;
    for (const Finding& f : merged.findings) rows.push_back(f.row);
    EXPECT_EQ(rows, c.rows) << "case " << i;
    EXPECT_EQ(merged.violation_count, c.violations) << "case " << i;
    EXPECT_EQ(merged.truncated, c.truncated) << "case " << i;
    // Validity follows the count and not the kept findings, so the cap 0 case with one violation
    // is invalid although its list is empty.
    EXPECT_EQ(merged.valid, c.violations == 0) << "case " << i;
  }
}

TEST(PartitionMerge, CountersSaturatePeaksAreMaximaReferencesDropped) {
  // These values sit just below the maximum, so adding the second report's 5 rows and 5 violations
  // would wrap round to small numbers without saturation.
  ValidationReport a = partition_report(kMax - 1, {}, kMax - 2);
  a.evaluated_columns = {kMax - 1};
  a.evaluated_indices = {3};
  // The five figures are, in order, peak memory, peak temp, spill bytes, exact runs and capacity
  // growth. Peaks merge as maxima, so 10 and 90 give 90, and 700 and 20 give 700. The others are
  // sums, so growth is 2 + 3 = 5 while spill bytes and exact runs saturate.
  a.metrics = {10, 700, kMax - 5, 1, 2};
  a.references.push_back(ReferenceResult{});
  ValidationReport b = partition_report(5, {finding(1)}, 5);
  // Column counts are added by position: kMax - 1 plus 4 saturates, and the missing second entry
  // counts as 0, giving 9.
  b.evaluated_columns = {4, 9};  // a longer list extends the shorter one with zeros
  b.evaluated_indices = {3, 4};
  b.metrics = {90, 20, 10, kMax, 3};
  // The merged report must carry the limits passed to the merge, so one field is set here to make
  // them recognisable.
  ResourceLimits limits;
  limits.max_output_records = 7;
  std::vector<ValidationReport> reports;
  reports.push_back(std::move(a));
  reports.push_back(std::move(b));
  const ValidationReport merged = merge_partition_reports(std::move(reports), 10, limits);
  EXPECT_EQ(merged.rows, kMax);
  EXPECT_EQ(merged.violation_count, kMax);
  ASSERT_EQ(merged.findings.size(), 1u);
  EXPECT_EQ(merged.findings[0].row, kMax);  // kMax - 1 earlier rows + local row 1
  EXPECT_EQ(merged.evaluated_columns, (std::vector<uint64_t>{kMax, 9}));
  EXPECT_EQ(merged.evaluated_indices, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(merged.metrics.peak_memory_bytes, 90u);
  EXPECT_EQ(merged.metrics.peak_temp_bytes, 700u);
  EXPECT_EQ(merged.metrics.spill_bytes, kMax);
  EXPECT_EQ(merged.metrics.exact_runs, kMax);
  EXPECT_EQ(merged.metrics.capacity_growth_events, 5u);
  EXPECT_TRUE(merged.references.empty());
  EXPECT_EQ(merged.mode, "rules_only");
  EXPECT_EQ(merged.resources, limits);
}

TEST(PartitionedRun, RowLocalPlans) {
  // An empty `sum` list adds no dataset rule and leaves the plan row-local, but a `row_count`
  // object does not, even without bounds.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"("columns": {"x": {"not_null": true, "min": 1}})", true},
      {R"("columns": {}, "row_rules": [{"name": "r", "compare": {"left": {"column": "x"}, "op": "lt",
          "right": {"literal": 3}, "nulls": "skip"}}])", true},
      {R"("columns": {}, "dataset_rules": {"sum": []})", true},
      {R"("columns": {"x": {"unique": true}})", false},
      {R"("columns": {}, "dataset_rules": {"row_count": {}})", false},
      {R"("columns": {}, "dataset_rules": {"row_count": {"min": 1}})", false},
      {R"("columns": {}, "dataset_rules": {"sum": [{"name": "s", "column": "x", "max": 3}]})", false},
  };
  for (const auto& [members, row_local] : cases) {
    const std::string text = R"({"version": "quorvalent.contract.v2", )" + members + "}";
    CompiledPlan plan;
    try {
      plan = plan_for(text.c_str());
    } catch (const EngineError& e) {
      // A contract that fails to compile is reported and skipped, so the remaining cases still
      // run.
      ADD_FAILURE() << members << ": " << error_message(e);
      continue;
    }
    EXPECT_EQ(is_row_local(plan, 2), row_local) << members;
    // With 0 as the second argument no plan counts as row-local, whatever its rules are.
    EXPECT_FALSE(is_row_local(plan, 0)) << members;
  }
  // The thread count never exceeds the partitions: 8 for 3 gives 3, while 2 for 3 stays 2. A
  // request of 0 lets the function choose, but it must still return at least one.
  EXPECT_EQ(partition_thread_count(8, 3), 3u);
  EXPECT_EQ(partition_thread_count(2, 3), 2u);
  EXPECT_GE(partition_thread_count(0, 1000), 1u);
  EXPECT_EQ(partition_thread_count(0, 1), 1u);
}

// Random data cut into random partitions and batches (empty ones included) gives, on every thread count and
// sample cap, the report of one run over all the rows in one stream.
TEST(PartitionedRun, ThreadedEqualsOneRunOverTheSameRows) {
  // The fixed seed makes every run of the test use the same data, so a failing round can be
  // reproduced.
  std::mt19937_64 random(7);
  const CompiledPlan plan = plan_for(kRowLocal);
  for (int round = 0; round < 20; ++round) {
    // Gives 1 to 9 partitions, each with 0 to 3 batches of 0 to 39 cells, so empty partitions and
    // empty batches both occur.
    const size_t partition_count = 1 + random() % 9;
    std::vector<std::vector<BatchCells>> partitions(partition_count);
    std::vector<BatchCells> all;
    for (auto& batches : partitions) {
      const size_t batch_count = random() % 4;
      for (size_t b = 0; b < batch_count; ++b) {
        Cells cells(random() % 40);
        // About one cell in six stays null, and the others range from -5 to 44. With the
        // contract's range of 0 to 40 this can break all three checks: not_null, min and max.
        for (auto& cell : cells)
          if (random() % 6 != 0) cell = static_cast<int64_t>(random() % 50) - 5;
        batches.push_back({cells});
        // The same batches go into `all` in partition order, which is what makes absolute row
        // numbers comparable between the two runs.
        all.push_back({cells});
      }
    }
    // 16 is more than the largest possible number of partitions, 9, so the case with more threads
    // than work is covered too.
    for (uint64_t threads : {1, 3, 16}) {
      for (uint64_t max_samples : {0, 5, 1000}) {
        const RunOptions options = with_threads(threads, max_samples);
        // A run consumes its streams, so each combination of threads and cap needs new readers
        // over the same batches.
        std::vector<arrow::StreamReader> readers;
        for (const auto& batches : partitions) readers.push_back(x_stream(batches));
        const ValidationReport got = run_partitioned_validation(std::move(readers), plan, options, {});
        // The reference run uses the same options, so the sample cap applies to both reports and
        // must cut them at the same finding.
        const ValidationReport want = run_validation(x_stream(all), plan, options, false, {}).report;
        const std::string where = "round " + std::to_string(round) + " threads " + std::to_string(threads);
        EXPECT_EQ(rows_of(got), rows_of(want)) << where;
        EXPECT_EQ(got.violation_count, want.violation_count) << where;
        EXPECT_EQ(got.truncated, want.truncated) << where;
        EXPECT_EQ(got.valid, want.valid) << where;
        EXPECT_EQ(got.rows, want.rows) << where;
        EXPECT_EQ(got.evaluated_columns, want.evaluated_columns) << where;
        EXPECT_EQ(got.evaluated_indices, want.evaluated_indices) << where;
        EXPECT_EQ(got.compiled_plan_digest, want.compiled_plan_digest) << where;
        EXPECT_EQ(got.schema_digest, want.schema_digest) << where;
        EXPECT_EQ(got.resources, want.resources) << where;
        // The chained sequential loop gives the same report too.
        std::vector<arrow::StreamReader> chained;
        for (const auto& batches : partitions) chained.push_back(x_stream(batches));
        ChainedPartitions chain(std::move(chained));
        const ResourceAccount account = root_account(options.limits);
        // The loop captures the chain, plan and options by reference, so they must stay alive
        // until `run_validation_on` returns.
        const BatchLoop loop = [&](BatchContext& context) {
          return validate_chained_batches(chain, plan, options.cancel, context);
        };
        const ValidationReport sequential =
            run_validation_on(account, *plan.schema, loop, plan, options, false, {}).report;
        EXPECT_EQ(rows_of(sequential), rows_of(want)) << where;
        EXPECT_EQ(sequential.violation_count, want.violation_count) << where;
      }
    }
  }
}

TEST(PartitionedRun, NonRowLocalPlansSeeTheWholeDataset) {
  // A duplicate whose two rows lie in different partitions, both numbered absolutely.
  std::vector<arrow::StreamReader> readers;
  readers.push_back(x_stream({{Cells{1, 2}}}));
  readers.push_back(x_stream({}));
  readers.push_back(x_stream({{Cells{3}}, {Cells{2}}}));
  const ValidationReport report =
      run_partitioned_validation(std::move(readers), plan_for(kUnique), with_threads(4), {});
  // The partitions hold rows 0 to 1, none, and 2 to 3. The second 2 is therefore row 3, and only
  // this later occurrence is reported.
  EXPECT_EQ(rows_of(report), (std::vector<Row>{{"unique", "x", 3, "Duplicate value detected"}}));
  EXPECT_EQ(report.rows, 4u);
  // No partitions at all: a run over no batches whose end phases still run.
  const ValidationReport empty = run_partitioned_validation({}, plan_for(kUnique), with_threads(4), {});
  EXPECT_EQ(empty.rows, 0u);
  EXPECT_TRUE(empty.valid);
}

TEST(PartitionedRun, BoundDatasetsAreRefusedByTheStrategysOwnMessage) {
  // Both calls use the same stream and the same unused dataset "dim"; only the contract differs,
  // so the message shows which way of running refused it.
  auto call = [](const char* contract) {
    return error_text([&] {
      std::vector<arrow::StreamReader> readers;
      readers.push_back(x_stream({{Cells{1}}}));
      BoundDatasets bound;
      bound.emplace("dim", x_stream({}));
      run_partitioned_validation(std::move(readers), plan_for(contract), with_threads(2), std::move(bound));
    });
  };
  EXPECT_EQ(call(kRowLocal), "No reference rule uses the bound reference datasets");
  // The sequential run reaches the reference scan, which names the leftovers.
  EXPECT_EQ(call(kUnique), "No reference rule uses the bound dataset(s): dim");
}

TEST(PartitionedRun, DifferingPartitionSchemaRefusedBeforeAnyBatchIsRead) {
  // The counter is global and may hold reads from earlier tests, so it has to start from zero.
  test::g_get_next_calls = 0;
  std::vector<arrow::StreamReader> readers;
  readers.push_back(test::owned_stream(test::cells_stream({{"x"}}, {{Cells{1}}})));
  // The format "i" is int32, while the plan was compiled for int64. The partition sits in the
  // middle, so checking only the first schema would miss it.
  readers.push_back(test::owned_stream(test::cells_stream({{"x", "i"}}, {{Cells{1}}})));
  readers.push_back(test::owned_stream(test::cells_stream({{"x"}}, {{Cells{1}}})));
  EXPECT_EQ(error_text([&] {
              run_partitioned_validation(std::move(readers), plan_for(kRowLocal), with_threads(2), {});
            }),
            "Schemas differ; partition schema differs from the schema used to compile the contract");
  // Zero also shows that the first partition, whose schema matches, was not started before the
  // second was refused.
  EXPECT_EQ(test::g_get_next_calls, 0);
}

TEST(PartitionedRun, LowestIndexedFailureWinsAndEveryPartitionRuns) {
  // Partition 3 fails at once; partition 1 only after a batch, so later in time on a thread of its own.
  for (uint64_t threads : {1, 2, 5}) {
    std::vector<arrow::StreamReader> readers;
    readers.push_back(x_stream({{Cells{1}}}));
    ArrowArrayStream late = test::cells_stream({{"x"}}, {{Cells{1}}, {Cells{2}}});
    late.get_next = arrow::testing::stream_get_next;
    // Index 1 lets the first batch through and fails the second read, so this error arises only
    // after some work has been done.
    arrow::testing::storage_of(late).fail_next_at = 1;
    arrow::testing::storage_of(late).error = "partition one failed";
    readers.push_back(test::owned_stream(late));
    readers.push_back(x_stream({{Cells{1}}}));
    readers.push_back(failing_stream("partition three failed"));
    readers.push_back(x_stream({{Cells{1}}}));
    EXPECT_EQ(error_text([&] {
                // With 5 threads each partition can have its own, and partition three may fail
                // earlier in time. The expected error is still that of partition one, so index
                // decides and not arrival.
                run_partitioned_validation(std::move(readers), plan_for(kRowLocal), with_threads(threads), {});
              }),
              "partition one failed")
        << threads;
  }
  // A partition over its account's limit fails alone; the cancel flag ends the call before anything runs.
  RunOptions small = with_threads(2);
  small.limits.max_memory_bytes = 100;
  std::vector<arrow::StreamReader> readers;
  readers.push_back(x_stream({{Cells{1}}}));
  // The value 1 in the other partition passes every check, while both of these nulls break
  // not_null and so produce findings.
  readers.push_back(x_stream({{Cells{std::nullopt, std::nullopt}}}));
  EXPECT_NE(error_text([&] { run_partitioned_validation(std::move(readers), plan_for(kRowLocal), small, {}); })
                .find("memory"),
            std::string::npos);
  RunOptions cancelled = with_threads(2);
  // The flag is set before the call and there are no partitions, so cancellation must be noticed
  // even when there is nothing to read.
  cancelled.cancel.set();
  EXPECT_EQ(error_text([&] { run_partitioned_validation({}, plan_for(kRowLocal), cancelled, {}); }),
            "Operation cancelled");
}

TEST(PartitionedRun, FaultingOrUnstartedWorkersFailTheCallAfterTheOthersEnd) {
  struct Case {
    PartitionFault fault;
    uint64_t index;
    std::string text;
  };
  // Both worker faults give the same text, so the kind of exception thrown inside a worker does
  // not reach the caller. A failed spawn is tried at index 0 as well as at a later one.
  const std::vector<Case> cases = {
      {PartitionFault::WorkerLogicError, 5, "internal: a scoped thread panicked"},
      {PartitionFault::WorkerOutOfMemory, 0, "internal: a scoped thread panicked"},
      {PartitionFault::SpawnFails, 2, "internal: failed to spawn thread: Resource temporarily unavailable"},
      {PartitionFault::SpawnFails, 0, "internal: failed to spawn thread: Resource temporarily unavailable"},
  };
  const CompiledPlan plan = plan_for(kRowLocal);
  // Releases counted over one call: a failed call must release as much as a good one.
  auto run = [&] {
    // The release counter is global and keeps growing, so only the difference across one call
    // means anything.
    const int64_t before = arrow::testing::g_releases;
    std::vector<arrow::StreamReader> readers;
    // The values 0 to 7 are in range and -1 is below the minimum, so each of the 8 partitions has
    // a finding of its own.
    for (int p = 0; p < 8; ++p) readers.push_back(x_stream({{Cells{p, -1}}}));
    const std::string text =
        error_text([&] { run_partitioned_validation(std::move(readers), plan, with_threads(4), {}); });
    return std::pair{text, arrow::testing::g_releases - before};
  };
  // This run without a fault gives the number of releases that each failing run below must match;
  // fewer would mean that a stream or batch was left unreleased.
  const auto [good, good_releases] = run();
  EXPECT_EQ(good, "no error");
  for (const Case& c : cases) {
    set_partition_fault(c.fault, c.index);
    const auto [text, releases] = run();
    // The fault is set outside the call and would carry over into later runs, so it is cleared
    // before the results are checked.
    set_partition_fault(PartitionFault::None, 0);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(releases, good_releases) << c.text;
  }
}

}  // namespace
}  // namespace qv
