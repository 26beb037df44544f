#include <map>
#include <random>

#include "distinct/cursor.h"
#include "distinct/fixture.h"
#include "distinct/store.h"
#include "hashtable/crafted_keys.h"

namespace qv {
namespace {

using namespace test;
using Sample = ExactSummary::Sample;

ExactStore make(ExactValueKind kind, const ResourceAccount& account, const TempDir* dir,
                std::optional<uint64_t> hint = std::nullopt, CancelFlag cancel = CancelFlag()) {
  std::optional<std::string> path;
  if (dir != nullptr) path = dir->path();
  return new_exact_store(kind, account, path, hint, std::move(cancel));
}

TEST(ExactStoreFinish, EmptyStore) {
  TempDir dir = scratch_dir();
  for (const TempDir* d : std::vector<const TempDir*>{nullptr, &dir}) {
    ResourceAccount account = big_account();
    ExactSummary summary = finish_exact_store(make(ExactValueKind::Bytes, account, d));
    EXPECT_TRUE(summary.duplicate_samples.empty());
    EXPECT_EQ(summary.distinct_count + summary.duplicate_count + summary.runs_merged + summary.spill_bytes +
                  summary.compactions + summary.widest_merge,
              0u);
    EXPECT_EQ(summary.peak_memory_bytes, 1600u);  // the samples reservation alone
    EXPECT_EQ(summary.peak_temp_bytes, 0u);
    EXPECT_EQ(account.memory_used(), 0u);
  }
}

TEST(ExactStoreFinish, RepeatsOfOneValueInMemoryAndInThreeRuns) {
  TempDir dir = scratch_dir();
  for (bool spilled : {false, true}) {
    SCOPED_TRACE(spilled);
    ResourceAccount account = big_account();
    ExactStore store = make(ExactValueKind::Signed, account, spilled ? &dir : nullptr, 1);
    for (uint64_t row : {5, 2, 9}) {
      insert_exact_value(store, ExactValue::signed_value(7), row);
      if (spilled) spill_exact_buffer(store);
    }
    EXPECT_EQ(store.runs().size(), spilled ? 3u : 0u);
    ExactSummary summary = finish_exact_store(std::move(store));
    EXPECT_EQ(summary.distinct_count, 1u);
    EXPECT_EQ(summary.duplicate_count, 2u);
    EXPECT_EQ(summary.duplicate_samples, (std::vector<Sample>{{2, 5}, {2, 9}}));
    EXPECT_EQ(summary.runs_merged, spilled ? 3u : 0u);
    EXPECT_EQ(summary.spill_bytes, spilled ? 3 * 76u : 0u);
    EXPECT_EQ(summary.widest_merge, spilled ? 3u : 0u);
    EXPECT_EQ(summary.peak_temp_bytes, spilled ? 3 * 76u : 0u);
    EXPECT_EQ(files_in(dir.path()), 0u);
    EXPECT_EQ(account.memory_used() + account.temp_used(), 0u);
  }
}

TEST(ExactStoreFinish, NoSamplesStillCountsAndSignedZerosDiffer) {
  ExactStore store = make(ExactValueKind::FloatBits, big_account(0), nullptr);
  for (double v : {0.0, -0.0, 0.0, -0.0, 0.0}) insert_exact_value(store, ExactValue::float_value(v), 1);
  ExactSummary summary = finish_exact_store(std::move(store));
  EXPECT_EQ(summary.distinct_count, 2u);
  EXPECT_EQ(summary.duplicate_count, 3u);
  EXPECT_TRUE(summary.duplicate_samples.empty());
}

// What the buffer still holds is merged where it is with the runs, not spilled as one more run first: 32 runs and
// a buffered entry merge 33 sources without a compaction.
TEST(ExactStoreFinish, BufferMergedWhereItIsWithTheRuns) {
  struct Case {
    uint64_t entries;  // one-record runs, plus one buffered entry
    uint64_t runs_merged, compactions, widest_merge;
  };
  const Case cases[] = {{6, 5, 0, 5}, {33, 32, 0, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    TempDir dir = scratch_dir();
    ResourceAccount account = big_account();
    ExactStore store = make(ExactValueKind::Unsigned, account, &dir, 1);
    for (uint64_t row = 0; row < c.entries; ++row) {
      if (row != 0) spill_exact_buffer(store);
      insert_exact_value(store, ExactValue::unsigned_value(row % 4), row);
    }
    ASSERT_EQ(store.runs().size(), c.entries - 1);
    ExactSummary summary = finish_exact_store(std::move(store));
    EXPECT_EQ(summary.runs_merged, c.runs_merged);
    EXPECT_EQ(summary.compactions, c.compactions);
    EXPECT_EQ(summary.widest_merge, c.widest_merge);
    EXPECT_EQ(summary.distinct_count, 4u);
    EXPECT_EQ(summary.duplicate_count, c.entries - 4);
    EXPECT_EQ(files_in(dir.path()), 0u);
  }
}

// A buffer that holds the memory the readers of the runs need is spilled first after all, as one more run.
TEST(ExactStoreFinish, BufferSpilledWhenTheReadersNeedItsMemory) {
  TempDir dir = scratch_dir();
  ResourceAccount account = root_account(limits_with(1600 + (3 << 20)));
  ExactStore store = make(ExactValueKind::Unsigned, account, &dir, std::nullopt);
  const uint64_t entries = 200000;
  for (uint64_t row = 0; row < entries; ++row) insert_exact_value(store, ExactValue::unsigned_value(row % 5000), row);
  ASSERT_EQ(store.runs().size(), 1u);
  // What the buffer left free for the readers is taken.
  Reservation taken = reserve_bytes_as_is(account, available_bytes(account, ResourceKind::Memory) - 100,
                                          ResourceKind::Memory);
  ExactSummary summary = finish_exact_store(std::move(store));
  EXPECT_EQ(summary.runs_merged, 2u);
  EXPECT_EQ(summary.distinct_count, 5000u);
  EXPECT_EQ(summary.duplicate_count, entries - 5000);
  EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST(ExactStoreFinish, RunAlteredOnDiskFailsAndStillRemovesEverything) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  ExactStore store = make(ExactValueKind::Bytes, account, &dir, 2);
  std::vector<std::pair<ExactValue, uint64_t>> entries;
  for (uint64_t row = 0; row < 9; ++row) entries.push_back({ExactValue::byte_value("value"), row});
  insert_in_runs(store, entries, 2);
  ASSERT_EQ(store.runs().size(), 4u);
  std::string file = read_file(store.runs()[1].path());
  file.back() ^= 1;
  write_file(store.runs()[1].path(), file);
  expect_corrupt(error_of([&] { finish_exact_store(std::move(store)); }), "Exact run payload checksum is invalid");
  EXPECT_EQ(files_in(dir.path()), 0u);
  EXPECT_EQ(account.memory_used() + account.temp_used(), 0u);
}

// A run changed as the merge is about to read it, merged with the buffer or alone, fails the finish with the
// checksum error: the changed value would be a repeat the store never took.
TEST(ExactStoreFinish, RunChangedUnderTheMergeFails) {
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "with a buffer" : "runs only");
    TempDir dir = scratch_dir();
    ResourceAccount account = big_account();
    ExactStore store = make(ExactValueKind::Unsigned, account, &dir, 4);
    std::vector<std::pair<ExactValue, uint64_t>> entries;
    for (uint64_t row = 0; row < 12; ++row) entries.push_back({ExactValue::unsigned_value(row), row});
    insert_in_runs(store, entries, 4);
    if (buffered) insert_exact_value(store, ExactValue::unsigned_value(20), 20);
    ASSERT_EQ(store.runs().size(), 3u);
    int merges = 0;
    store.run_set().set_read_hook([&](std::span<const ExactRun> runs) {
      ++merges;
      flip_payload_bit(runs[1].path(), 0);  // 4 becomes 5
    });
    expect_corrupt(error_of([&] { finish_exact_store(std::move(store)); }), "Exact run payload checksum is invalid");
    EXPECT_EQ(merges, 1);
    EXPECT_EQ(files_in(dir.path()), 0u);
    EXPECT_EQ(account.memory_used() + account.temp_used(), 0u);
  }
}

// A run damaged before the finish fails it with the error a whole check of the runs made first gives, whatever
// the merge meets first: a length the writer never wrote, a refused memory reservation or a changed header.
TEST(ExactStoreFinish, RunDamagedBeforehandFailsAsAWholeCheckWould) {
  struct Case {
    const char* name;
    size_t offset;       // file byte of the second run to flip
    bool memory_taken;   // the readers' memory is refused
    const char* text;    // nullptr: the ResourceLimit error
  };
  const Case cases[] = {
      {"a record length", 60 + 12 + 5 + 2, false, "Exact run payload checksum is invalid"},
      {"a value byte, memory refused", 60 + 4, true, "Exact run payload checksum is invalid"},
      {"the header's record count", 12, false, "Exact run metadata changed after creation"},
      {"nothing, memory refused", 0, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir = scratch_dir();
    ResourceAccount account = root_account(limits_with(1 << 20));
    ExactStore store = make(ExactValueKind::Bytes, account, &dir, 2);
    std::vector<std::pair<ExactValue, uint64_t>> entries;
    for (uint64_t row = 0; row < 6; ++row) entries.push_back({ExactValue::byte_value("value"), row});
    insert_in_runs(store, entries, 2);
    ASSERT_EQ(store.runs().size(), 3u);
    if (c.offset != 0) {
      std::string file = read_file(store.runs()[1].path());
      file[c.offset] ^= 0x40;
      write_file(store.runs()[1].path(), file);
    }
    std::optional<Reservation> taken;
    if (c.memory_taken) {
      taken = reserve_bytes_as_is(account, available_bytes(account, ResourceKind::Memory) - 100, ResourceKind::Memory);
    }
    const EngineError error = error_of([&] { finish_exact_store(std::move(store)); });
    if (c.text != nullptr) {
      expect_corrupt(error, c.text);
    } else {
      EXPECT_EQ(error.variant(), ErrorVariant::ResourceLimit);
    }
    EXPECT_EQ(files_in(dir.path()), 0u);
  }
}

TEST(ExactStoreFinish, CancelledInMemoryAndWithRuns) {
  TempDir dir = scratch_dir();
  for (const TempDir* d : std::vector<const TempDir*>{nullptr, &dir}) {
    CancelFlag cancel;
    ResourceAccount account = big_account();
    ExactStore store = make(ExactValueKind::Unsigned, account, d, 2, cancel);
    std::vector<std::pair<ExactValue, uint64_t>> entries;
    for (uint64_t row = 0; row < 5; ++row) entries.push_back({ExactValue::unsigned_value(row), row});
    insert_in_runs(store, entries, d != nullptr ? 2 : 0);
    cancel.set();
    EXPECT_EQ(error_of([&] { finish_exact_store(std::move(store)); }).variant(), ErrorVariant::Cancelled);
    EXPECT_EQ(files_in(dir.path()), 0u);
    EXPECT_EQ(account.memory_used() + account.temp_used(), 0u);
  }
}

// In memory and spilled under tiny budgets, the same entries give the reference's counts and samples.
TEST(ExactStoreFinish, SpilledAgreesWithInMemoryAndTheReference) {
  TempDir dir = scratch_dir();
  for (uint64_t seed = 0; seed < 40; ++seed) {
    std::mt19937_64 random(seed);
    const uint64_t domain = 1 + random() % 60;
    const size_t count = random() % 400;
    const uint64_t max_samples = random() % 3 == 0 ? 0 : random() % 50;
    std::vector<std::pair<int64_t, uint64_t>> numbers;
    std::vector<std::pair<std::string, uint64_t>> strings;
    for (size_t i = 0; i < count; ++i) {
      uint64_t row = random() % (2 * count + 1);
      numbers.push_back({int64_t(random() % domain) - int64_t(domain / 2), row});
      std::string text(random() % 4, '\0');
      for (char& ch : text) ch = static_cast<char>(0x7e + random() % 4);  // bytes on both sides of 0x80
      strings.push_back({text, row});
    }
    const ExactSummary want_numbers = reference_summary(numbers, max_samples);
    const ExactSummary want_strings = reference_summary(strings, max_samples);
    std::vector<std::pair<ExactValue, uint64_t>> number_values, string_values;
    for (const auto& [value, row] : numbers) number_values.push_back({ExactValue::signed_value(value), row});
    for (const auto& [value, row] : strings) string_values.push_back({ExactValue::byte_value(value), row});
    for (uint64_t every : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{16}, uint64_t{64}}) {
      // Runs of `every` entries; 0: the store spills only when memory runs short, as 64 entries fit the buffer.
      SCOPED_TRACE(testing::Message() << "seed " << seed << " runs of " << every);
      const uint64_t memory = every != 0 ? 1ull << 30 : max_samples * 16 + 64 * 48 + 32 * 400 + 1000;
      ResourceAccount account = root_account(limits_with(memory, 1ull << 30, max_samples));
      ResourceAccount text_account = root_account(limits_with(memory, 1ull << 30, max_samples));
      const std::optional<uint64_t> hint = every != 0 ? std::optional<uint64_t>(every) : std::nullopt;
      ExactStore ints = make(ExactValueKind::Signed, account, &dir, hint);
      ExactStore texts = make(ExactValueKind::Bytes, text_account, &dir, hint);
      ExactStore ints_in_memory = make(ExactValueKind::Signed, big_account(max_samples), nullptr);
      insert_in_runs(ints, number_values, every);
      insert_in_runs(ints_in_memory, number_values, 0);
      insert_in_runs(texts, string_values, every);
      const bool spilled = !ints.runs().empty();
      ExactSummary got = finish_exact_store(std::move(ints));
      expect_same_result(got, want_numbers);
      expect_same_result(finish_exact_store(std::move(ints_in_memory)), want_numbers);
      expect_same_result(finish_exact_store(std::move(texts)), want_strings);
      EXPECT_EQ(got.runs_merged != 0, spilled);
      EXPECT_LE(got.runs_merged, 32u);
      EXPECT_EQ(account.memory_used() + account.temp_used() + text_account.memory_used(), 0u);
    }
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// Large in-memory buffers of numbers with few distinct values are counted in a table over the buffer's spare
// capacity instead of sorted: the same counts and samples as the reference, for samples taken from one value or
// from many, signed values on both sides of zero, rows in any order and repeated; and buffers whose values prove
// too many (from the first entries on, or only halfway) still give the reference's result.
TEST(ExactStoreFinish, FewDistinctNumbersInMemoryAgreeWithTheReference) {
  using Shape = int64_t (*)(std::mt19937_64&, size_t);
  const std::pair<const char*, Shape> shapes[] = {
      {"37 values", [](std::mt19937_64& r, size_t) { return int64_t(r() % 37) - 18; }},
      {"all equal", [](std::mt19937_64&, size_t) { return int64_t(-5); }},
      {"4,000 values", [](std::mt19937_64& r, size_t) { return int64_t(r() % 4000) * 1000003 - 2000000000; }},
      {"20,000 values", [](std::mt19937_64& r, size_t) { return int64_t(r() % 20000); }},
      {"distinct first, then repeats", [](std::mt19937_64& r, size_t i) { return int64_t(i < 70000 ? i : r() % 70000); }},
      {"all distinct", [](std::mt19937_64&, size_t i) { return int64_t(i * 7919); }},
  };
  std::mt19937_64 random(44);
  for (ExactValueKind kind : {ExactValueKind::Signed, ExactValueKind::Unsigned}) {
    for (const auto& [name, shape] : shapes) {
      for (size_t count : {65535, 100000, 200000}) {
        for (uint64_t max_samples : {0, 1, 150}) {
          const bool ascending_rows = random() % 2 == 0;
          SCOPED_TRACE(testing::Message() << name << " kind " << int(kind) << " count " << count << " samples "
                                          << max_samples << (ascending_rows ? " ascending" : " random") << " rows");
          std::vector<std::pair<int64_t, uint64_t>> signed_entries;
          std::vector<std::pair<uint64_t, uint64_t>> unsigned_entries;
          ExactStore store = make(kind, big_account(max_samples), nullptr);
          for (size_t i = 0; i < count; ++i) {
            const int64_t value = shape(random, i);
            const uint64_t row = ascending_rows ? i : random() % count;
            signed_entries.push_back({value, row});
            unsigned_entries.push_back({uint64_t(value), row});
            insert_exact_value(store, {kind, uint64_t(value), {}}, row);
          }
          const ExactSummary got = finish_exact_store(std::move(store));
          if (kind == ExactValueKind::Signed) {
            expect_same_result(got, reference_summary(signed_entries, max_samples));
          } else {
            expect_same_result(got, reference_summary(unsigned_entries, max_samples));
          }
        }
      }
    }
  }
}

// A buffer large enough for its table to be cleared only after a small one found a repeat among the first
// entries: a value that first repeats there, and values that do not.
TEST(ExactStoreFinish, LargeBufferOfFewOrAllDistinctNumbersAgreesWithTheReference) {
  const size_t count = 2200000;
  for (bool few : {true, false}) {
    SCOPED_TRACE(few ? "few distinct" : "all distinct");
    std::mt19937_64 random(46);
    std::vector<std::pair<uint64_t, uint64_t>> entries(count);
    ExactStore store = make(ExactValueKind::Unsigned, big_account(20), nullptr);
    for (size_t i = 0; i < count; ++i) {
      entries[i] = {few ? (i == 65535 ? 0 : i < 65535 ? i : random() % 100000) : i * 2654435761u, count - i};
      insert_exact_value(store, ExactValue::unsigned_value(entries[i].first), entries[i].second);
    }
    expect_same_result(finish_exact_store(std::move(store)), reference_summary(entries, 20));
  }
}

// Values of 6 to 9 bytes over {0x00, 0xff} put values of at most 7 bytes and longer ones side by side, as each
// other's prefixes and with trailing zero bytes, in memory and in a run file.
TEST(ExactStoreFinish, ValuesAroundSevenBytesKeepTheByteOrder) {
  TempDir dir = scratch_dir();
  std::mt19937_64 random(7);
  std::vector<std::pair<std::string, uint64_t>> entries;
  for (int i = 0; i < 3000; ++i) {
    std::string value(std::string(1, 'a') + std::string(5 + random() % 4, '\0'));
    for (char& ch : value) ch = random() % 3 == 0 ? '\xff' : ch;
    if (random() % 10 == 0) value.clear();
    entries.push_back({value, random() % 3000});
  }
  ExactStore in_memory = make(ExactValueKind::Bytes, big_account(1000), nullptr);
  ExactStore spilled = make(ExactValueKind::Bytes, big_account(), &dir, 100000);
  for (const auto& [value, row] : entries) {
    insert_exact_value(in_memory, ExactValue::byte_value(value), row);
    insert_exact_value(spilled, ExactValue::byte_value(value), row);
  }
  expect_same_result(finish_exact_store(std::move(in_memory)), reference_summary(entries, 1000));
  spill_exact_buffer(spilled);
  std::sort(entries.begin(), entries.end());
  std::vector<ExactRecord> expected;
  for (const auto& [value, row] : entries) expected.push_back(bytes_record(value, row));
  EXPECT_EQ(read_all(spilled.runs()[0]), expected);
}

// Values of 12 to 20 bytes sharing most of their first 16 bytes: repeats, values told apart only after the 16th
// byte, and values told apart only by their length (trailing zero bytes), merged from many runs and from few.
TEST(ExactStoreFinish, ValuesAroundSixteenBytesMergeLikeTheReference) {
  TempDir dir = scratch_dir();
  for (uint64_t seed = 0; seed < 6; ++seed) {
    std::mt19937_64 random(seed);
    std::vector<std::pair<std::string, uint64_t>> entries;
    for (int i = 0; i < 1200; ++i) {
      std::string value = std::string("0123456789abcdef").substr(0, 12 + random() % 5);
      if (random() % 2 == 0) value[random() % value.size()] = '\0';
      for (size_t tail = random() % 5; tail > 0; --tail) value.push_back("\x00\x01\xff"[random() % 3]);
      entries.push_back({value, random() % 5000});
    }
    const ExactSummary want = reference_summary(entries, 200);
    std::map<std::string, uint64_t> smallest_rows;
    for (const auto& [value, row] : entries) {
      auto [place, added] = smallest_rows.emplace(value, row);
      if (!added) place->second = std::min(place->second, row);
    }
    std::vector<std::pair<ExactValue, uint64_t>> values;
    for (const auto& [value, row] : entries) values.push_back({ExactValue::byte_value(value), row});
    for (uint64_t every : {7, 300}) {  // 172 runs, compacted as they come; or 4 runs
      SCOPED_TRACE(testing::Message() << "seed " << seed << " runs of " << every);
      ResourceAccount account = big_account(200);
      ExactStore store = make(ExactValueKind::Bytes, account, &dir, every);
      ExactStore walked = make(ExactValueKind::Bytes, account, &dir, every);
      insert_in_runs(store, values, every);
      insert_in_runs(walked, values, every);
      expect_same_result(finish_exact_store(std::move(store)), want);
      spill_exact_buffer(walked);
      compact_exact_runs(walked);
      DistinctCursor cursor = open_distinct_cursor(walked.runs(), account, CancelFlag());
      ExactRecord record;
      auto expected = smallest_rows.begin();
      while (next_distinct_value(cursor, record)) {
        ASSERT_NE(expected, smallest_rows.end());
        EXPECT_EQ(record, bytes_record(expected->first, expected->second));
        ++expected;
      }
      EXPECT_EQ(expected, smallest_rows.end());
    }
  }
}

// The counting table that finishes a store of few distinct numbers in memory draws a secret of its own: values
// crafted against a known one (2,048 values repeated 32 times, which the table of 8,192 slots takes) cost what
// random values cost, and are counted alike.
TEST(ExactStoreFinish, CraftedValuesCountLikeRandomOnes) {
  constexpr size_t distinct = 2048, repeats = 32;
  const auto crafted = crafted_keys(
      distinct, 13, [](uint64_t i) { return 1000 + i; }, [](uint64_t v) { return hash_word(v, kKnownSeed); });
  std::mt19937_64 random(61);
  std::vector<uint64_t> plain;
  for (size_t i = 0; i < distinct; ++i) plain.push_back(random());
  TempDir dir = scratch_dir();  // with a directory the hint sizes the buffer, which leaves the table its room
  auto probes = [&](const std::vector<uint64_t>& values) {
    return probes_of([&] {
      ExactStore store = make(ExactValueKind::Unsigned, big_account(), &dir, 4 * distinct * repeats);
      for (uint64_t row = 0; row < distinct * repeats; ++row) {
        insert_exact_value(store, ExactValue::unsigned_value(values[row % distinct]), row);
      }
      const ExactSummary summary = finish_exact_store(std::move(store));
      EXPECT_EQ(summary.distinct_count, distinct);
      EXPECT_EQ(summary.duplicate_count, distinct * (repeats - 1));
    });
  };
  const uint64_t plain_probes = probes(plain);
  EXPECT_GE(plain_probes, distinct * repeats);  // the table counted them: every entry is one probe or more
  EXPECT_LT(probes(crafted), 2 * plain_probes);
}

}  // namespace
}  // namespace qv
