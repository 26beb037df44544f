// The scans over hand-built streams, so that the sanitizer build runs their passes, spills and merges too.
// The Python tests hold the full models; these check the figures that a broken pass would change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../arrow/c_structs.h"
#include "arrow/stream_reader.h"
#include "hashtable/crafted_keys.h"
#include "leakage/leakage.h"
#include "scan/profile.h"
#include "scan/suggest.h"

namespace qv {
namespace {

using namespace arrow::testing;

// A batch of (n: Int64, s: Utf8) with rows [first, first + rows): n = modulo - 1 - i % modulo, null where
// i % 7 == 3, and s = "v" + (i % text_modulo) padded to 40 bytes (text_modulo 0: modulo).
ArrowArray batch(int64_t first, int64_t rows, int64_t modulo, int64_t text_modulo = 0) {
  if (text_modulo == 0) text_modulo = modulo;
  std::vector<int64_t> values;
  std::vector<uint8_t> validity(static_cast<size_t>((rows + 7) / 8), 0);
  std::vector<int32_t> offsets{0};
  std::string text;
  int64_t nulls = 0;
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t i = first + r;
    values.push_back(modulo - 1 - i % modulo);
    if (i % 7 != 3) validity[r / 8] |= uint8_t(1u << (r % 8));
    else ++nulls;
    std::string cell = "v" + std::to_string(i % text_modulo);
    cell.resize(40, '.');
    text += cell;
    offsets.push_back(static_cast<int32_t>(text.size()));
  }
  std::vector<uint8_t> value_bytes(values.size() * 8);
  std::memcpy(value_bytes.data(), values.data(), value_bytes.size());
  std::vector<uint8_t> offset_bytes(offsets.size() * 4);
  std::memcpy(offset_bytes.data(), offsets.data(), offset_bytes.size());
  std::vector<ArrowArray> children;
  children.push_back(array(rows, {validity, value_bytes}, {}, nulls));
  children.push_back(array(rows, {no_buffer(), offset_bytes, std::vector<uint8_t>(text.begin(), text.end())}));
  return array(rows, {no_buffer()}, std::move(children));
}

arrow::StreamReader reader(int64_t rows, int64_t batch_rows, int64_t modulo, int64_t text_modulo = 0) {
  std::vector<ArrowArray> batches;
  for (int64_t first = 0; first < rows; first += batch_rows) {
    batches.push_back(batch(first, std::min(batch_rows, rows - first), modulo, text_modulo));
  }
  ArrowArrayStream s = stream(
      [] {
        std::vector<ArrowSchema> fields;
        fields.push_back(schema("l", "n"));
        fields.push_back(schema("u", "s"));
        return schema("+s", "", std::move(fields), 0);
      },
      std::move(batches));
  return arrow::StreamReader(&s);
}

TEST(Profile, ExactCountsSurviveSpillingAndLimitsDropOnlyTheirColumn) {
  const int64_t rows = 30000, modulo = 1000;
  ProfileOptions options{DistinctMode::Exact, std::nullopt, uint64_t{1} << 20, uint64_t{64} << 20};
  const ProfileResult spilled = profile_stream(reader(rows, 4096, modulo), options);
  ASSERT_EQ(spilled.columns.size(), 2u);
  EXPECT_EQ(spilled.rows, uint64_t(rows));
  // Every seventh n is null; the values left still cover every residue.
  EXPECT_EQ(spilled.columns[0].null_count, uint64_t((rows - 3 + 6) / 7));
  EXPECT_EQ(spilled.columns[0].distinct_count, uint64_t(modulo));
  EXPECT_EQ(spilled.columns[1].distinct_count, uint64_t(modulo));
  EXPECT_EQ(spilled.columns[0].min, 0.0);
  EXPECT_EQ(spilled.columns[0].max, double(modulo - 1));
  EXPECT_FALSE(spilled.columns[1].min.has_value());

  const ProfileResult none = profile_stream(reader(rows, 4096, modulo), ProfileOptions{});
  EXPECT_EQ(none.fingerprint, spilled.fingerprint);
  EXPECT_FALSE(none.columns[0].distinct_count.has_value());

  // No temporary storage: 20,000 texts of 40 bytes do not fit 512 KiB, so the text column is dropped; n, of
  // three values, stays exact.
  options.max_memory_bytes = 512 * 1024;
  options.max_temp_bytes = 0;
  const ProfileResult limited = profile_stream(reader(20000, 1000, 3, 20000), options);
  EXPECT_TRUE(limited.columns[1].distinct_limited);
  EXPECT_FALSE(limited.columns[1].distinct_count.has_value());
  EXPECT_FALSE(limited.columns[0].distinct_limited);
  EXPECT_EQ(limited.columns[0].distinct_count, uint64_t(3));
}

TEST(Profile, ValuesTheSetsCannotHoldAreCountedByTheSpillingStores) {
  // 256 KiB: the sets of 20,000 numbers and 20,000 texts of 40 bytes outgrow it, the rest goes to the stores.
  const int64_t rows = 30000, modulo = 20000;
  const ProfileOptions options{DistinctMode::Exact, std::nullopt, 256 * 1024, uint64_t{64} << 20};
  const ProfileResult result = profile_stream(reader(rows, 4096, modulo), options);
  uint64_t numbers = 0;
  for (int64_t k = 0; k < modulo; ++k) {
    bool with_value = false;
    for (int64_t i = k; i < rows; i += modulo) with_value = with_value || i % 7 != 3;
    numbers += uint64_t(with_value);
  }
  EXPECT_EQ(result.columns[0].distinct_count, numbers);
  EXPECT_EQ(result.columns[1].distinct_count, uint64_t(modulo));
  EXPECT_FALSE(result.columns[0].distinct_limited || result.columns[1].distinct_limited);
}

// One Int64 column `n` of the values, in one batch.
arrow::StreamReader int64_reader(const std::vector<uint64_t>& values) {
  std::vector<uint8_t> bytes(values.size() * 8);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  const auto rows = static_cast<int64_t>(values.size());
  std::vector<ArrowArray> children;
  children.push_back(array(rows, {no_buffer(), bytes}));
  std::vector<ArrowArray> batches;
  batches.push_back(array(rows, {no_buffer()}, std::move(children)));
  ArrowArrayStream s = stream(
      [] {
        std::vector<ArrowSchema> fields;
        fields.push_back(schema("l", "n"));
        return schema("+s", "", std::move(fields), 0);
      },
      std::move(batches));
  return arrow::StreamReader(&s);
}

// The value sets of a profile are hashed under a secret of the call's: numbers crafted to collide in them under a
// known one cost what random numbers cost.
TEST(Profile, CraftedValuesCostWhatRandomOnesCost) {
  constexpr size_t n = 1000;
  const auto crafted = test::crafted_keys(
      n, 10, [](uint64_t i) { return i + 1; }, [](uint64_t v) { return hash_word(v, test::kKnownSeed); }, 6);
  std::vector<uint64_t> plain;
  for (size_t i = 0; i < n; ++i) plain.push_back(hash_word(i, HashSeed(5)));
  const ProfileOptions options{DistinctMode::Exact, std::nullopt, uint64_t{64} << 20, uint64_t{64} << 20};
  auto probes = [&](const std::vector<uint64_t>& values) {
    return test::probes_of(
        [&] { EXPECT_EQ(profile_stream(int64_reader(values), options).columns[0].distinct_count, n); });
  };
  const uint64_t plain_probes = probes(plain);
  EXPECT_GE(plain_probes, n);
  EXPECT_LT(probes(crafted), 2 * plain_probes);
}

TEST(Suggest, DraftFromASpilledPass) {
  SuggestOptions options;
  options.infer_uniqueness = true;
  options.infer_categories = true;
  options.max_categories = 5;
  options.range_tolerance = 0.5;
  options.limits.max_memory_bytes = uint64_t{1} << 20;
  const JsonValue draft = suggest_stream(reader(20000, 3000, 20000), options);
  const JsonValue& n = *draft.find("columns")->find("n");
  EXPECT_EQ(n.find("min")->number_text(), "-10000");  // 0 .. 19999 widened by ceil(19999 * 0.5) = 10000
  EXPECT_EQ(n.find("max")->number_text(), "29999");
  const JsonValue& s = *draft.find("columns")->find("s");
  EXPECT_EQ(s.find("allowed"), nullptr);
  EXPECT_EQ(s.find("not_null")->as_bool(), true);
  const JsonValue& ratio = *draft.find("dataset_rules")->find("distinct_ratio");
  EXPECT_EQ(ratio.as_object().size(), 1u);  // s is all distinct; n has nulls
  EXPECT_EQ(ratio.find("s")->find("min")->number_text(), "1.0");
}

TEST(Leakage, SpilledStoresMergeToTheExactOverlap) {
  LeakageOptions options;
  options.keys = {"n"};
  options.max_samples = 4;
  options.max_memory_bytes = 256 * 1024;
  // Train keys cover every value of 0 .. 4999 and null; the test keys are those of its 6000 rows that are not
  // null, and null.
  uint64_t test_keys = 1;
  for (int64_t k = 0; k < 5000; ++k) {
    bool with_value = false;
    for (int64_t i = k; i < 6000; i += 5000) with_value = with_value || i % 7 != 3;
    test_keys += uint64_t(with_value);
  }
  const JsonValue keyed = detect_leakage(reader(20000, 3000, 5000), reader(6000, 1000, 5000), options);
  EXPECT_EQ(keyed.find("overlap_count")->number_text(), std::to_string(test_keys));
  EXPECT_EQ(keyed.find("train_rows")->number_text(), "20000");
  EXPECT_EQ(keyed.find("test_overlap_rate")->number_text(), "1.0");
  EXPECT_EQ(keyed.find("sample_fingerprints")->as_array().size(), 4u);
  EXPECT_TRUE(keyed.find("truncated")->as_bool());

  // Whole rows of a stream against itself: a key k gives (n, s) and, where one of its rows is null, (null, s).
  uint64_t distinct_rows = 0;
  for (int64_t k = 0; k < 5000; ++k) {
    bool with_value = false, with_null = false;
    for (int64_t i = k; i < 20000; i += 5000) (i % 7 == 3 ? with_null : with_value) = true;
    distinct_rows += uint64_t(with_value) + uint64_t(with_null);
  }
  options.keys.clear();
  const JsonValue full = detect_leakage(reader(20000, 3000, 5000), reader(20000, 7000, 5000), options);
  EXPECT_EQ(full.find("overlap_count")->number_text(), std::to_string(distinct_rows));
  EXPECT_EQ(full.find("train_overlap_rate")->number_text(), "1.0");
  EXPECT_EQ(full.find("mode")->as_string(), "full_row");
}

}  // namespace
}  // namespace qv
