// Column kernels over hand-built arrays: the buffer walks (bitmap offsets across validity words, view entries
// inline and out of line, 16-byte decimals) that the sanitizer builds must see, and the internal faults.
#include "execution/column_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "distinct/fixture.h"
#include "encoding/test_arrays.h"
#include "execution/unique_store.h"
#include "plan/value_kind.h"

namespace qv {
namespace {

using test::TestArray;

// A new root account per call, so two stores can be charged separately and their memory use
// compared.
ResourceAccount test_account() {
  ResourceLimits limits;
  limits.max_samples = 100;
  return root_account(limits);
}

// Makes a kernel with no rules set; the tests add the ones they need. The kind is derived from the
// type, and the array handed over later must agree with it.
ColumnKernel kernel_for(const arrow::DataType& type) {
  ColumnKernel kernel;
  kernel.field = std::make_shared<const arrow::Field>(arrow::Field{"c", type, true, {}});
  kernel.kind = value_kind_of(type);
  return kernel;
}

// What one run leaves behind. The store summary is present only when the kernel has its unique
// rule set, so it must be tested before use.
struct KernelResult {
  std::vector<std::pair<std::string, uint64_t>> findings;  // (rule, row)
  uint64_t violations = 0;
  std::optional<ExactSummary> store;
};

// Runs a kernel over one view and finishes both the sink and the store. The row offset is added to
// the position in the view: with offset 1000, the first row of the view is reported as row 1000,
// whatever slice of the array it came from.
KernelResult run(const ColumnKernel& kernel, const arrow::ArrayView& view, uint64_t row_offset = 0) {
  ResourceLimits limits;
  // Set well above the number of findings these tests produce, so the full list can be compared.
  limits.max_samples = 100000;
  const ResourceAccount account = root_account(limits);
  FindingsSink sink = new_findings_sink(account, 100000, 1);
  std::optional<ExactStore> store;
  if (kernel.unique) {
    // This store gets no directory and no hint, unlike the ones in the random test further down.
    store.emplace(new_exact_store(exact_value_kind_of(kernel.kind), account, std::nullopt, std::nullopt, CancelFlag()));
  }
  // A null store pointer is passed when the kernel has no unique rule.
  run_column_kernel(kernel, view, row_offset, sink, store ? &*store : nullptr);
  KernelResult out;
  FindingsSummary summary = finish_findings(std::move(sink));
  for (const Finding& f : summary.findings) out.findings.emplace_back(std::string(f.rule), *f.row);
  out.violations = summary.violation_count;
  if (store) out.store = finish_exact_store(std::move(*store));
  return out;
}

// Runs the null and range checks on slices whose start does not line up with the validity bitmap.
// The expected list is computed row by row from the original values.
TEST(ColumnKernels, SlicedInt32AcrossValidityWords) {
  std::vector<std::optional<int32_t>> values;
  for (int i = 0; i < 300; ++i) {
    // Rows 130 to 199 are null. At offset 131 the view therefore begins with 69 null rows, so its
    // first group of 64 is entirely null, while other groups mix null and valid rows.
    if (i % 7 == 0 || (i >= 130 && i < 200)) values.push_back(std::nullopt);  // mixed words and a null word
    else values.push_back(i % 50);
  }
  auto array = test::int32_array(values);
  ColumnKernel kernel = kernel_for(array->type);
  kernel.not_null = true;
  // The values run from 0 to 49, so 0 to 4 break the minimum and 45 to 49 break the maximum, while
  // 5 and 44 themselves pass.
  kernel.min = CompiledBound{int64_t{5}};
  kernel.max = CompiledBound{int64_t{44}};
  // Offsets 0 and 64 start on a word boundary of the bitmap. Offsets 3 and 131 start three bits
  // into a word, so a group of 64 rows spans two words.
  for (int64_t offset : {0, 3, 64, 131}) {
    const arrow::ArrayView view = array->view().slice_unchecked(offset, 300 - offset);
    const KernelResult result = run(kernel, view, 1000);
    std::vector<std::pair<std::string, uint64_t>> want;
    for (int64_t i = offset; i < 300; ++i) {
      const uint64_t row = 1000 + static_cast<uint64_t>(i - offset);
      // A null row gives a not_null finding and is not compared with the bounds.
      if (!values[i]) want.emplace_back("not_null", row);
      else if (*values[i] < 5) want.emplace_back("min", row);
      else if (*values[i] > 44) want.emplace_back("max", row);
    }
    EXPECT_EQ(result.findings, want) << "offset " << offset;
  }
}

// A Utf8View array: values of up to 12 bytes inline, longer ones in one data buffer.
std::unique_ptr<TestArray> utf8_view_array(const std::vector<std::optional<std::string>>& values) {
  // Each view entry takes 16 bytes. Starting from zeros leaves the unused bytes of a short inline
  // value zero, as the Arrow format requires.
  std::vector<uint8_t> views(values.size() * 16, 0);
  std::vector<uint8_t> data;
  std::vector<bool> validity;
  for (size_t i = 0; i < values.size(); ++i) {
    validity.push_back(values[i].has_value());
    const std::string text = values[i].value_or("");
    uint8_t* view = views.data() + i * 16;
    const int32_t size = static_cast<int32_t>(text.size());
    std::memcpy(view, &size, 4);
    if (size <= 12) {
      std::memcpy(view + 4, text.data(), text.size());
    } else {
      // The offset is read before the text is appended, so it marks where this value starts in the
      // data buffer. Index 0 names the single data buffer.
      const int32_t buffer = 0, offset = static_cast<int32_t>(data.size());
      // A long entry keeps the first four bytes of its text next to the length, followed by the
      // buffer index and the offset.
      std::memcpy(view + 4, text.data(), 4);
      std::memcpy(view + 8, &buffer, 4);
      std::memcpy(view + 12, &offset, 4);
      data.insert(data.end(), text.begin(), text.end());
    }
  }
  // In the Arrow C data interface, a view array carries a last buffer with the sizes of its data
  // buffers as 64-bit integers.
  const std::vector<int64_t> sizes{static_cast<int64_t>(data.size())};
  return TestArray::make(test::type_of(arrow::TypeId::Utf8View), static_cast<int64_t>(values.size()), validity,
                         {views, data, test::bytes_of(sizes)});
}

// The first two texts are 12 and 13 bytes long, one on each side of both the inline limit of a
// view and the maximum length set here. The same values are also stored in the offset layout, and
// both layouts must give the same findings and the same store.
TEST(ColumnKernels, TextRulesOnViewsAndOffsets) {
  const std::vector<std::optional<std::string>> values = {"twelve bytes", "thirteen byte", std::nullopt, "",
                                                          "caf\xc3\xa9", "thirteen byte"};
  auto views = utf8_view_array(values);
  auto offsets = test::utf8_array(values);
  for (const TestArray* array : {views.get(), offsets.get()}) {
    ColumnKernel kernel = kernel_for(array->type);
    kernel.not_null = true;
    kernel.unique = true;
    kernel.pattern = CompiledPattern{"e", compile_regex("e")};
    kernel.allowed = std::make_shared<const Allowlist>(Allowlist{"twelve bytes", ""});
    kernel.max_length = 12;
    const KernelResult result = run(kernel, array->view());
    // Findings come in row order, and within a row pattern precedes allowed, which precedes
    // max_length. The empty text in row 3 is on the allowed list but has no "e", so only the
    // pattern fails. In row 4 the last letter is an accented one, which the pattern does not match
    // either.
    const std::vector<std::pair<std::string, uint64_t>> want = {
        {"allowed", 1}, {"max_length", 1}, {"not_null", 2}, {"pattern", 3},
        {"pattern", 4}, {"allowed", 4},    {"allowed", 5},  {"max_length", 5}};
    EXPECT_EQ(result.findings, want);
    ASSERT_TRUE(result.store);
    // The null is not counted: the distinct values are the two ASCII sentences, the empty text and
    // the accented word. The repeat is not a finding but a sample in the store, pairing first row
    // 1 with repeat row 5.
    EXPECT_EQ(result.store->distinct_count, 4u);
    EXPECT_EQ(result.store->duplicate_samples, (std::vector<ExactSummary::Sample>{{1, 5}}));
  }
}

// The slice leaves out the first -100, so the four values in view are all distinct. The last one,
// 2 to the power 100, has its single set bit in the upper eight bytes of its 16.
TEST(ColumnKernels, DecimalsCompareAndStoreTheir16Bytes) {
  arrow::DataType type = test::type_of(arrow::TypeId::Decimal128);
  type.precision = 10;
  type.scale = 2;
  const std::vector<__int128> values = {-100, -50, -49, -100, static_cast<__int128>(1) << 100};
  auto array = TestArray::make(type, 5, {}, {test::bytes_of(values)});
  ColumnKernel kernel = kernel_for(type);
  kernel.unique = true;
  // Both bounds are inclusive: -50 and -49 sit exactly on them and pass. With row offset 10 the
  // view starts at row 10, so -100 at position 2 is reported as row 12 and the large value as row
  // 13.
  kernel.min = CompiledBound{DecimalBound{2, -50}};
  kernel.max = CompiledBound{DecimalBound{2, -49}};
  const KernelResult result = run(kernel, array->view().slice_unchecked(1, 4), 10);
  EXPECT_EQ(result.findings, (std::vector<std::pair<std::string, uint64_t>>{{"min", 12}, {"max", 13}}));
  EXPECT_EQ(result.store->distinct_count, 4u);
}

// Findings (rule, row) of one kernel run.
std::vector<std::pair<std::string, uint64_t>> findings_of(const ColumnKernel& kernel, const arrow::ArrayView& view,
                                                          ExactStore* store) {
  // Unlike run, this leaves the caller's store unfinished, so its runs and buffered entries can
  // still be examined. The offset of 1000 below must match the row numbers that the random test
  // computes for its reference store.
  ResourceLimits limits;
  limits.max_samples = 100000;
  FindingsSink sink = new_findings_sink(root_account(limits), 100000, 1);
  run_column_kernel(kernel, view, 1000, sink, store);
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const Finding& f : finish_findings(std::move(sink)).findings) out.emplace_back(std::string(f.rule), *f.row);
  return out;
}

// Comparing these lists checks the number, order and digests of the runs without reading them
// back.
std::vector<Digest32> run_digests(const ExactStore& store) {
  std::vector<Digest32> out;
  for (const ExactRun& run : store.runs()) out.push_back(run.digest);
  return out;
}

// With a store that spills every few dozen entries, so inside blocks too, a kernel must record what it records
// without a store, and leave the store as the column's valid values inserted one at a time leave it.
TEST(ColumnKernels, UniqueStoresMatchInsertsOneAtATime) {
  std::mt19937_64 rng(1216);
  // Declared before the stores, so the directory object is destroyed after them.
  const TempDir dir = test::scratch_dir();
  for (int round = 0; round < 12; ++round) {
    const int64_t length = 1 + static_cast<int64_t>(rng() % 700);
    // A share of 0 gives a column without nulls. Otherwise a row is null when the remainder is 0:
    // a share of 4 makes about one row in four null, and a share of 1 makes all of them null.
    const uint64_t null_share = round % 3 == 0 ? 0 : 1 + rng() % 6;  // none, or about one in null_share
    std::vector<std::optional<int32_t>> ints;
    std::vector<std::optional<double>> doubles;
    std::vector<std::optional<std::string>> texts;
    std::vector<bool> validity;
    for (int64_t i = 0; i < length; ++i) {
      const bool valid = null_share == 0 || rng() % null_share != 0;
      validity.push_back(valid);
      // The range is -20 to 199, so both integer bounds set below, 0 and 150, get broken. The
      // doubles are a quarter of this, -5 to 49.75, against bounds of 0 and 40. With 220 possible
      // values, longer columns are sure to contain repeats unless nulls thin them out.
      const int32_t v = static_cast<int32_t>(rng() % 220) - 20;
      // About one text in nine repeats the previous row, or is "x" if that row was null, which
      // gives runs of equal neighbours. The rest are mostly "AB-" with a cube: 2 gives "AB-8" and
      // fits the pattern, while -2 gives "AB--8" and does not. The largest cube, 199 cubed, still
      // fits in 32 bits.
      const std::string text = rng() % 9 == 0 ? (texts.empty() ? "" : texts.back().value_or("x"))
                                              : (rng() % 30 == 0 ? "bad code" : "AB-" + std::to_string(v * v * v));
      ints.push_back(valid ? std::optional(v) : std::nullopt);
      doubles.push_back(valid ? std::optional(v / 4.0) : std::nullopt);
      texts.push_back(valid ? std::optional(text) : std::nullopt);
    }
    std::vector<double> double_values;
    // Null slots still take up space in the value buffer, so they are filled with 0.0 to keep
    // later values at their own positions.
    for (const auto& d : doubles) double_values.push_back(d.value_or(0.0));
    const auto int_array = test::int32_array(ints);
    // Without nulls the validity list is left empty, so this array also covers a column that has
    // no nulls marked.
    const auto double_array = TestArray::make(test::type_of(arrow::TypeId::Float64), length,
                                              null_share == 0 ? std::vector<bool>{} : validity,
                                              {test::bytes_of(double_values)});
    const auto offset_array = test::utf8_array(texts);
    const auto view_array = utf8_view_array(texts);
    for (const TestArray* array : {int_array.get(), double_array.get(), offset_array.get(), view_array.get()}) {
      // The unique flag stays unset here. The store pointer passed to the kernel is what makes it
      // record values.
      ColumnKernel kernel = kernel_for(array->type);
      kernel.not_null = true;
      if (array == int_array.get()) {
        kernel.min = CompiledBound{int64_t{0}};
        kernel.max = CompiledBound{int64_t{150}};
      } else if (array == double_array.get()) {
        kernel.min = CompiledBound{0.0};
        kernel.max = CompiledBound{40.0};
      } else {
        kernel.pattern = CompiledPattern{"^[A-Z]{2}-[0-9]+$", compile_regex("^[A-Z]{2}-[0-9]+$")};
        kernel.allowed = std::make_shared<const Allowlist>(Allowlist{"AB-0", "AB-1", "bad code"});
      }
      // The offset stays below the length, so the view has at least one row. It goes up to 69,
      // which takes some slices past the first 64 bits of the validity bitmap.
      const int64_t offset = static_cast<int64_t>(rng() % static_cast<uint64_t>(std::min<int64_t>(length, 70)));
      const arrow::ArrayView view = array->view().slice_unchecked(offset, length - offset);
      SCOPED_TRACE(testing::Message() << "round " << round << " type " << int(array->type.id) << " offset " << offset);

      const ExactValueKind kind = exact_value_kind_of(kernel.kind);
      const uint64_t hint = 1 + rng() % 90;
      // Separate accounts let the memory charged for the kernel's store be compared with that for
      // the reference, which gets the same kind and hint.
      ResourceAccount account = test_account(), reference_account = test_account();
      ExactStore store = new_exact_store(kind, account, dir.path(), hint, CancelFlag());
      ExactStore reference = new_exact_store(kind, reference_account, dir.path(), hint, CancelFlag());
      // The first call also fills the store, so it has to come before the comparisons of store
      // state below. Having a store must not add, drop or reorder findings.
      EXPECT_EQ(findings_of(kernel, view, &store), findings_of(kernel, view, nullptr));
      for (int64_t i = offset; i < length; ++i) {
        // Nulls do not go into a unique store, so the reference skips them but still counts their
        // rows.
        if (!validity[i]) continue;
        const uint64_t row = 1000 + static_cast<uint64_t>(i - offset);
        if (array == int_array.get()) {
          insert_exact_value(reference, ExactValue::signed_value(*ints[i]), row);
        } else if (array == double_array.get()) {
          insert_exact_value(reference, ExactValue::float_value(*doubles[i]), row);
        } else {
          insert_exact_value(reference, ExactValue::byte_value(*texts[i]), row);
        }
      }
      // Runs, buffered entries and memory are compared before the stores are finished, because
      // finishing moves them away. Equal runs mean that both stores spilled at the same entries,
      // even where the kernel handles a whole block at once.
      EXPECT_EQ(run_digests(store), run_digests(reference));
      EXPECT_EQ(store.buffered_entries(), reference.buffered_entries());
      EXPECT_EQ(account.memory_used(), reference_account.memory_used());
      const ExactSummary got = finish_exact_store(std::move(store));
      const ExactSummary want = finish_exact_store(std::move(reference));
      EXPECT_EQ(got.duplicate_samples, want.duplicate_samples);
      // After the merge the totals must agree as well, including how many runs were merged and how
      // many bytes were spilled.
      EXPECT_EQ(std::tie(got.distinct_count, got.duplicate_count, got.runs_merged, got.spill_bytes),
                std::tie(want.distinct_count, want.duplicate_count, want.runs_merged, want.spill_bytes));
    }
  }
}

// A kernel that does not fit its array or its bounds is a mistake in the calling code, not in the
// data, so it raises std::logic_error and produces no finding.
TEST(ColumnKernels, BrokenInvariantsAreInternalFaults) {
  auto array = test::int32_array({1});
  ColumnKernel kernel = kernel_for(test::type_of(arrow::TypeId::Int64));
  // The kernel has no rules at all, so the mismatch between its Int64 kind and the Int32 array is
  // enough to throw.
  EXPECT_THROW(run(kernel, array->view()), std::logic_error);  // array type is not the kernel's kind
  kernel = kernel_for(array->type);
  // The kernel now matches the array and the bound is the single fault: it holds an unsigned
  // value, while an Int32 column takes its bounds as int64_t.
  kernel.min = CompiledBound{uint64_t{1}};
  EXPECT_THROW(run(kernel, array->view()), std::logic_error);  // bound form is not the kind's
}

}  // namespace
}  // namespace qv
