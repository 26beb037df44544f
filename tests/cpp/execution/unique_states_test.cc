// Unique column stores: duplicates across batches become findings at the duplicate rows, in memory and spilled.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "execution/column_arrays.h"
#include "execution/column_kernels.h"
#include "execution/unique_states.h"
#include "execution/test_batch.h"

namespace qv {
namespace {

using arrow::TypeId;
using test::fixed_array;
using test::TestArray;

using test::ScratchTmp;

ColumnKernel kernel_of(std::string name, arrow::DataType type, bool unique, size_t index) {
  ColumnKernel kernel;
  kernel.index = index;
  kernel.kind = value_kind_of(type);
  kernel.field = std::make_shared<arrow::Field>(arrow::Field{std::move(name), std::move(type), true, {}});
  kernel.unique = unique;
  return kernel;
}

// How the stores keep their state: in memory, or spilled under a small memory limit, from a buffer started at a
// small hint or at the default.
struct Config {
  const char* name;
  bool in_memory;
  std::optional<uint64_t> hint;
  uint64_t max_memory;
};
const Config kConfigs[] = {
    {"memory", true, std::nullopt, 1 << 26},
    {"hint", false, 64, 6000},
    {"squeezed", false, std::nullopt, 6000},
};

struct Outcome {
  std::vector<std::pair<std::string, uint64_t>> findings;  //!< column, row
  uint64_t violations = 0;
  bool truncated = false;
  UniqueTotals totals;
};

// Runs the kernels over the batches (each a list of columns in kernel order) and finishes the stores.
Outcome run(const Config& config, const std::vector<ColumnKernel>& kernels,
            const std::vector<std::vector<std::unique_ptr<TestArray>>>& batches, uint64_t max_samples = 100) {
  ResourceLimits limits;
  limits.max_memory_bytes = config.max_memory;
  limits.max_samples = max_samples;
  ResourceAccount account = root_account(limits);
  FindingsSink sink(account, max_samples, kernels.size());
  UniqueStates states = build_unique_states(kernels, account, config.in_memory, config.hint, CancelFlag());
  uint64_t offset = 0;
  for (const auto& columns : batches) {
    for (size_t k = 0; k < kernels.size(); ++k) {
      std::optional<ExactStore>& store = states.stores[k];
      run_column_kernel(kernels[k], columns[k]->view(), offset, sink, store ? &*store : nullptr);
    }
    offset += static_cast<uint64_t>(columns[0]->raw.length);
  }
  Outcome outcome;
  outcome.totals = finish_unique_states(kernels, std::move(states), sink);
  FindingsSummary summary = finish_findings(std::move(sink));
  for (const Finding& finding : summary.findings) {
    EXPECT_EQ(finding.rule, "unique");
    EXPECT_EQ(finding.message, "Duplicate value detected");
    outcome.findings.emplace_back(finding.column, *finding.row);
  }
  outcome.violations = summary.violation_count;
  outcome.truncated = summary.truncated;
  return outcome;
}

template <class... Arrays>
std::vector<std::unique_ptr<TestArray>> columns(Arrays... arrays) {
  std::vector<std::unique_ptr<TestArray>> out;
  (out.push_back(std::move(arrays)), ...);
  return out;
}

using I64 = std::vector<std::optional<int64_t>>;

std::vector<std::vector<std::unique_ptr<TestArray>>> batches_of(const std::vector<I64>& values) {
  std::vector<std::vector<std::unique_ptr<TestArray>>> out;
  for (const I64& batch : values) out.push_back(columns(fixed_array<int64_t>(TypeId::Int64, batch)));
  return out;
}

class UniqueStores : public ::testing::TestWithParam<Config> {};

TEST_P(UniqueStores, DuplicatesAcrossBatchesAtTheirRows) {
  ScratchTmp tmp;
  std::vector<ColumnKernel> kernels{kernel_of("id", test::type_of(TypeId::Int64), true, 0)};
  // 42 at rows 3, 7 and 9; nulls everywhere else count for nothing; 500 filler values make the stores spill.
  std::vector<I64> values{{1, 2, std::nullopt, 42, std::nullopt}, {5, std::nullopt, 42}, {std::nullopt, 42}, {}};
  for (int64_t v = 1000; v < 1500; ++v) values.back().push_back(v);
  values.push_back({std::nullopt, std::nullopt});
  Outcome outcome = run(GetParam(), kernels, batches_of(values));
  EXPECT_EQ(outcome.findings, (std::vector<std::pair<std::string, uint64_t>>{{"id", 7}, {"id", 9}}));
  EXPECT_EQ(outcome.violations, 2u);
  EXPECT_FALSE(outcome.truncated);
  if (GetParam().in_memory) {
    EXPECT_EQ(outcome.totals.spill_bytes, 0u);
  } else {
    EXPECT_GT(outcome.totals.spill_bytes, 0u);
    EXPECT_GT(outcome.totals.exact_runs, 0u);
  }
  EXPECT_EQ(tmp.entries(), 0u);
}

TEST_P(UniqueStores, FloatsByBitPattern) {
  ScratchTmp tmp;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const float nan32 = std::numeric_limits<float>::quiet_NaN();
  std::vector<ColumnKernel> kernels{kernel_of("f", test::type_of(TypeId::Float64), true, 0),
                                    kernel_of("g", test::type_of(TypeId::Float32), true, 1)};
  std::vector<std::vector<std::unique_ptr<TestArray>>> batches;
  batches.push_back(columns(fixed_array<double>(TypeId::Float64, {0.0, -0.0, nan, -nan}),
                            fixed_array<float>(TypeId::Float32, {0.0f, -0.0f, nan32, 1.0f})));
  batches.push_back(columns(fixed_array<double>(TypeId::Float64, {nan, 1.0, std::nullopt}),
                            fixed_array<float>(TypeId::Float32, {std::nullopt, nan32, 1.0f})));
  Outcome outcome = run(GetParam(), kernels, batches);
  // The first kernel's findings come first, then the second's (the value 1 sorts before NaN's pattern).
  EXPECT_EQ(outcome.findings,
            (std::vector<std::pair<std::string, uint64_t>>{{"f", 4}, {"g", 6}, {"g", 5}}));
  EXPECT_EQ(outcome.violations, 3u);
}

TEST_P(UniqueStores, NoSamplesStillCountsEveryDuplicate) {
  ScratchTmp tmp;
  std::vector<ColumnKernel> kernels{kernel_of("id", test::type_of(TypeId::Int64), true, 0)};
  Outcome outcome = run(GetParam(), kernels, batches_of({{7, 7, 7}, {8, 8}}), 0);
  EXPECT_TRUE(outcome.findings.empty());
  EXPECT_EQ(outcome.violations, 3u);
  EXPECT_TRUE(outcome.truncated);
}

TEST_P(UniqueStores, SamplesBeyondTheStoreAreCountedWithoutFindings) {
  ScratchTmp tmp;
  std::vector<ColumnKernel> kernels{kernel_of("id", test::type_of(TypeId::Int64), true, 0)};
  Outcome outcome = run(GetParam(), kernels, batches_of({{3, 3, 3, 3, 3, 3}}), 2);
  EXPECT_EQ(outcome.findings, (std::vector<std::pair<std::string, uint64_t>>{{"id", 1}, {"id", 2}}));
  EXPECT_EQ(outcome.violations, 5u);
  EXPECT_TRUE(outcome.truncated);
}

TEST(UniqueStates, NoUniqueColumnMakesNoDirectoryAndNoStore) {
  ScratchTmp tmp;
  std::vector<ColumnKernel> kernels{kernel_of("a", test::type_of(TypeId::Int64), false, 0)};
  ResourceAccount account = root_account(ResourceLimits{});
  UniqueStates states = build_unique_states(kernels, account, false, std::nullopt, CancelFlag());
  EXPECT_FALSE(states.temp_dir.has_value());
  ASSERT_EQ(states.stores.size(), 1u);
  EXPECT_FALSE(states.stores[0].has_value());
  EXPECT_EQ(tmp.entries(), 0u);
  FindingsSink sink(account, 10, 1);
  UniqueTotals totals = finish_unique_states(kernels, std::move(states), sink);
  EXPECT_EQ(totals.spill_bytes, 0u);
  EXPECT_EQ(totals.exact_runs, 0u);
  EXPECT_EQ(sink.violation_count(), 0u);
}

TEST(UniqueStates, StoresUseChildAccountsAndShareOneDirectory) {
  ScratchTmp tmp;
  std::vector<ColumnKernel> kernels{kernel_of("a", test::type_of(TypeId::Int64), true, 0),
                                    kernel_of("b", test::type_of(TypeId::Utf8), false, 1),
                                    kernel_of("c", test::type_of(TypeId::Utf8), true, 2)};
  ResourceLimits limits;
  limits.max_samples = 4;
  ResourceAccount account = root_account(limits);
  {
    UniqueStates states = build_unique_states(kernels, account, false, 10, CancelFlag());
    ASSERT_TRUE(states.temp_dir.has_value());
    EXPECT_EQ(tmp.entries(), 0u);  // made by a first spill only
    EXPECT_EQ(std::filesystem::path(states.temp_dir->path()).filename().string().rfind(".tmp", 0), 0u);
    ASSERT_TRUE(states.stores[0] && states.stores[2]);
    EXPECT_FALSE(states.stores[1]);
    EXPECT_EQ(states.stores[0]->kind(), ExactValueKind::Signed);
    EXPECT_EQ(states.stores[2]->kind(), ExactValueKind::Bytes);
    EXPECT_EQ(states.stores[0]->temp_dir(), states.temp_dir->path());
    EXPECT_EQ(states.stores[0]->account().chain()->size(), 2u);
    EXPECT_EQ(states.stores[0]->account().memory_used(), 64u);  // the sample space, on the child
    EXPECT_EQ(account.memory_used(), 128u);                     // and both on the run's account
    // A first run file makes the directory, for the stores of both columns.
    insert_exact_value(*states.stores[0], ExactValue::signed_value(5), 0);
    spill_exact_buffer(*states.stores[0]);
    EXPECT_EQ(tmp.entries(), 1u);
  }
  EXPECT_EQ(tmp.entries(), 0u);  // dropped without finishing: the directory is gone
  EXPECT_EQ(account.memory_used(), 0u);

  // A store that cannot be made (its sample space refused) fails the build and leaves nothing behind.
  limits.max_memory_bytes = 100;
  ResourceAccount small = root_account(limits);
  try {
    build_unique_states(kernels, small, false, std::nullopt, CancelFlag());
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), ErrorCode::ResourceLimit);
  }
  EXPECT_EQ(tmp.entries(), 0u);
  EXPECT_EQ(small.memory_used(), 0u);
}

TEST(UniqueStates, KeepingStateInMemoryMakesNoDirectory) {
  ScratchTmp tmp;
  std::vector<ColumnKernel> kernels{kernel_of("a", test::type_of(TypeId::Int64), true, 0)};
  UniqueStates states = build_unique_states(kernels, root_account(ResourceLimits{}), true, 5, CancelFlag());
  EXPECT_FALSE(states.temp_dir.has_value());
  EXPECT_FALSE(states.stores[0]->temp_dir().has_value());
  EXPECT_EQ(tmp.entries(), 0u);
}

// The refusal is latched by the sink's own account, however the stores keep their state.
TEST_P(UniqueStores, ARefusedFindingFailsRightAfterIt) {
  ScratchTmp tmp;
  const Config& config = GetParam();
  std::vector<ColumnKernel> kernels{kernel_of("c", test::type_of(TypeId::Int64), true, 0)};
  ResourceLimits store_limits;
  store_limits.max_memory_bytes = config.max_memory;
  ResourceAccount stores = root_account(store_limits);
  // The sink's account holds the first four findings (1 + 24 bytes each, plus 320 for the first four slots)
  // but not the fifth, which would grow the list by 320 bytes more.
  ResourceLimits small;
  small.max_memory_bytes = 500;
  FindingsSink sink(root_account(small), 100, 1);
  UniqueStates states = build_unique_states(kernels, stores, config.in_memory, config.hint, CancelFlag());
  std::vector<std::optional<int64_t>> values(8, 9);
  for (int64_t v = 1000; v < 1500; ++v) values.push_back(v);  // enough to spill the small configurations
  auto array = fixed_array<int64_t>(TypeId::Int64, values);
  run_column_kernel(kernels[0], array->view(), 0, sink, &*states.stores[0]);
  try {
    finish_unique_states(kernels, std::move(states), sink);
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), ErrorCode::ResourceLimit);
    EXPECT_EQ(error.resource(), "memory");
    EXPECT_EQ(error.requested(), 345u);
  }
  EXPECT_EQ(sink.violation_count(), 5u);  // the refused finding is counted, the two after it never reached
  EXPECT_EQ(sink.findings().size(), 4u);
  EXPECT_EQ(tmp.entries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Configs, UniqueStores, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
