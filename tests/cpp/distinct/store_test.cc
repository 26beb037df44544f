#include "distinct/store.h"

#include <cstdio>
#include <random>
#include <string_view>
#include <tuple>

#include "distinct/fixture.h"

namespace qv {
namespace {

using namespace test;

constexpr uint64_t kSamples = 100 * 16;  // the samples reservation of the default max_samples

ExactStore make(ExactValueKind kind, ResourceAccount account, const TempDir* dir,
                std::optional<uint64_t> hint = std::nullopt) {
  std::optional<std::string> path;
  if (dir != nullptr) path = dir->path();
  return new_exact_store(kind, std::move(account), path, hint, CancelFlag());
}

TEST(ExactStoreCreate, Refusals) {
  TempDir dir = scratch_dir();
  for (std::string path : {dir.path() + "/missing", dir.path() + "/file"}) {
    SCOPED_TRACE(path);
    write_file(dir.path() + "/file", "x");
    EngineError error = error_of([&] {
      new_exact_store(ExactValueKind::Signed, big_account(), path, std::nullopt, CancelFlag());
    });
    EXPECT_EQ(error.variant(), ErrorVariant::Io);
    EXPECT_EQ(error.text(), "Exact-state temporary directory does not exist");
  }
  expect_corrupt(error_of([] { make(ExactValueKind::Signed, big_account(1152921504606846976ull), nullptr); }),
                 "Exact sample size overflowed");
  ResourceAccount small = root_account(limits_with(1000, 0, 100));
  expect_limit(error_of([&] { make(ExactValueKind::Signed, small, nullptr); }), "memory", 1600, 0, 1000);
  EXPECT_EQ(small.memory_used(), 0u);
}

TEST(ExactStoreCreate, BudgetFromTheHint) {
  struct Case {
    ExactValueKind kind;
    bool with_dir;
    std::optional<uint64_t> hint;
    uint64_t budget;
    uint64_t memory = 1ull << 40;
  };
  constexpr uint64_t k64MiB = 64 << 20;
  const Case cases[] = {
      {ExactValueKind::Signed, false, 5, 5},             {ExactValueKind::Bytes, false, 5, 5},
      {ExactValueKind::Unsigned, true, std::nullopt, 65536}, {ExactValueKind::Bytes, true, std::nullopt, 16384},
      {ExactValueKind::FloatBits, true, 0, 1},           {ExactValueKind::Bytes, true, 0, 1},
      {ExactValueKind::Signed, true, 1000, 1000},        {ExactValueKind::Signed, true, 33554433, 33554432},
      {ExactValueKind::Bytes, true, UINT64_MAX, 16777216},
      // A hint starts the buffer at most at an eighth of the memory budget, and never below the default.
      {ExactValueKind::Signed, true, 10000000, k64MiB / 8 / 16, k64MiB},
      {ExactValueKind::Bytes, false, 10000000, k64MiB / 8 / 48, k64MiB},
      {ExactValueKind::Signed, true, 1000, 1000, k64MiB},
      {ExactValueKind::Unsigned, true, 10000000, 65536, 1 << 20},
      {ExactValueKind::Bytes, true, 10000000, 16384, 1 << 20},
  };
  TempDir dir = scratch_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << " dir " << c.with_dir << " hint " << c.hint.value_or(-1)
                                    << " memory " << c.memory);
    ResourceAccount account = root_account(limits_with(c.memory));
    ExactStore store = make(c.kind, account, c.with_dir ? &dir : nullptr, c.hint);
    EXPECT_EQ(store.entry_budget(), c.budget);
    EXPECT_FALSE(store.buffer_allocated());
    EXPECT_EQ(account.memory_used(), kSamples);
  }
}

TEST(ExactStoreInsert, GrowsWhileGrantedAndSpillsOnlyWhenAGrowthIsRefused) {
  TempDir dir = scratch_dir();
  {
    // A hint of 0 starts the buffer at one entry; with a directory as without one it doubles while granted.
    ResourceAccount account = big_account();
    ExactStore store = make(ExactValueKind::Unsigned, account, &dir, 0);
    for (uint64_t row = 0; row < 1000; ++row) insert_exact_value(store, ExactValue::unsigned_value(row % 7), row);
    EXPECT_TRUE(store.runs().empty());
    EXPECT_EQ(store.entry_limit(), 1024u);
    EXPECT_EQ(store.buffer_reservation_count(), 11u);
    EXPECT_EQ(account.memory_used(), kSamples + 1024 * 16);
  }
  // Room for 4,096 entries: the buffer doubles from one entry to 4,096, is refused the next growth and spills;
  // then it is refilled where it is, with the reservations of its growths.
  ResourceAccount account = root_account(limits_with(kSamples + 4096 * 16 + 100));
  ExactStore store = make(ExactValueKind::Unsigned, account, &dir, 1);
  for (uint64_t row = 0; row < 10000; ++row) insert_exact_value(store, ExactValue::unsigned_value(row), row);
  ASSERT_EQ(store.runs().size(), 2u);
  EXPECT_EQ(store.runs()[0].record_count, 4096u);
  EXPECT_EQ(store.runs()[1].record_count, 4096u);
  EXPECT_EQ(store.buffered_entries(), 10000u - 8192);
  EXPECT_EQ(store.entry_limit(), 4096u);
  EXPECT_EQ(store.buffer_reservation_count(), 13u);
  EXPECT_EQ(account.temp_used(), 2 * (4096 * 16 + 60u));
  EXPECT_EQ(files_in(dir.path()), 2u);
}

// A doubling refused with a default buffer's worth or more still free (beyond the margin left for readers) grows
// by what is free instead, so a store alone in its budget spills runs of nearly all of it rather than of the
// largest power of two that fits.
TEST(ExactStoreInsert, ARefusedDoublingTakesWhatIsLeft) {
  TempDir dir = scratch_dir();
  constexpr uint64_t kMiB = 1 << 20;
  {
    // 1 MiB doubles to 2; the next doubling is refused with 1 MiB + 500 bytes free beyond the margin, which it
    // takes in whole entries; then the margin and 4 bytes are free and the buffer spills.
    ResourceAccount account = root_account(limits_with(kSamples + 3 * kMiB + kGrowthMarginBytes + 500));
    ExactStore store = make(ExactValueKind::Unsigned, account, &dir);
    for (uint64_t row = 0; row < 200000; ++row) insert_exact_value(store, ExactValue::unsigned_value(row), row);
    ASSERT_EQ(store.runs().size(), 1u);
    EXPECT_EQ(store.runs()[0].record_count, 131072u + 65567);
    EXPECT_EQ(account.memory_peak(), kSamples + 3 * kMiB + 496);
  }
  // Byte values of 24 to 40 bytes fill entries and arena in turn. Doubling alone reaches 4 MiB under this budget
  // (768 KiB, then each part doubled in turn); the runs spilled hold more, and the store finishes as without one.
  const uint64_t budget = kSamples + 5 * kMiB + kGrowthMarginBytes + 12345;
  ResourceAccount account = root_account(limits_with(budget));
  ExactStore store = make(ExactValueKind::Bytes, account, &dir);
  std::string value(40, 'v');
  uint64_t inserted = 0;
  while (store.runs().size() < 2) {
    value.resize(24 + inserted % 17);
    std::memcpy(value.data(), &inserted, 8);
    insert_exact_value(store, ExactValue::byte_value(value), inserted++);
  }
  for (const ExactRun& run : store.runs()) {
    EXPECT_GT(run.payload_len - run.record_count * 12 + run.record_count * 16, 5 * kMiB);
  }
  EXPECT_LE(account.memory_peak(), budget);
  EXPECT_EQ(finish_exact_store(std::move(store)).distinct_count, inserted);
}
// A buffer spilled on its own is refilled where it is, except when the value coming is longer than its whole
// arena: then it starts anew, sized for that value, within the budget.
TEST(ExactStoreInsert, AKeptBufferTooSmallForTheNextValueStartsAnew) {
  TempDir dir = scratch_dir();
  // A hint of 2 starts with 2 entries and 64 arena bytes (96 bytes); 20 more bytes grant no growth.
  const uint64_t budget = kSamples + 96 + 20;
  ResourceAccount account = root_account(limits_with(budget));
  ExactStore store = make(ExactValueKind::Bytes, account, &dir, 2);
  for (uint64_t row = 0; row < 3; ++row) {
    insert_exact_value(store, ExactValue::byte_value(std::string(10, char('a' + row))), row);
  }
  ASSERT_EQ(store.runs().size(), 1u);
  EXPECT_EQ(store.buffered_entries(), 1u);
  EXPECT_EQ(store.entry_limit(), 2u);
  EXPECT_EQ(store.arena_limit(), 64u);
  EXPECT_EQ(account.memory_used(), kSamples + 96);

  insert_exact_value(store, ExactValue::byte_value(std::string(100, 'z')), 3);
  ASSERT_EQ(store.runs().size(), 2u);
  EXPECT_EQ(store.buffered_entries(), 1u);
  EXPECT_EQ(store.entry_limit(), 1u);
  EXPECT_EQ(store.arena_limit(), 100u);
  EXPECT_EQ(account.memory_used(), kSamples + 116);
  EXPECT_EQ(store.runs()[0].record_count + store.runs()[1].record_count, 3u);
}

// Two stores of one call: one that starts or grows while the other holds the budget does not settle for a
// starved buffer, while a store that buffers less is never made to spill.
TEST(ExactStoreInsert, StoresSharingABudgetSpillTheLargestFirst) {
  TempDir dir = scratch_dir();
  constexpr uint64_t kMiB = 1 << 20;
  ResourceAccount root = root_account(limits_with(2 * kSamples + 2 * kMiB + 1000));
  ExactStore a = make(ExactValueKind::Unsigned, child_account(root, 1ull << 40, 1ull << 40), &dir);
  ExactStore b = make(ExactValueKind::Signed, child_account(root, 1ull << 40, 1ull << 40), &dir);
  for (uint64_t row = 0; row < 131072; ++row) insert_exact_value(a, ExactValue::unsigned_value(row), row);
  EXPECT_EQ(a.entry_limit(), 131072u);  // the whole budget
  EXPECT_TRUE(a.runs().empty());

  // b's first buffer: rather than halving to almost nothing, it has a spill what it holds.
  insert_exact_value(b, ExactValue::signed_value(-1), 0);
  EXPECT_EQ(b.entry_limit(), 65536u);
  ASSERT_EQ(a.runs().size(), 1u);
  EXPECT_EQ(a.runs()[0].record_count, 131072u);
  EXPECT_FALSE(a.buffer_allocated());

  // a starts again beside b and fills its buffer; its growth is refused, and b, which holds less, is not asked.
  for (uint64_t row = 0; row < 65537; ++row) insert_exact_value(a, ExactValue::unsigned_value(row), row);
  EXPECT_EQ(a.runs().size(), 2u);
  EXPECT_EQ(a.runs()[1].record_count, 65536u);
  EXPECT_EQ(b.buffered_entries(), 1u);
  EXPECT_TRUE(b.runs().empty());

  // Both give the same counts as without the budget.
  ExactSummary summary = finish_exact_store(std::move(a));
  EXPECT_EQ(summary.distinct_count, 131072u);
  EXPECT_EQ(summary.duplicate_count, 65537u);
  EXPECT_EQ(finish_exact_store(std::move(b)).distinct_count, 1u);
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// Two stores of one call under a 4 MiB budget: `a`, of the kind given, and `b`, a numeric one whose first buffer
// `a` is to make room for. value(v) is a distinct value of a's kind for each v (texts of 10 bytes), living until
// the next call.
struct AskedPair {
  static constexpr uint64_t kLimit = 2 * kSamples + 4 * (uint64_t{1} << 20) + 1000;
  explicit AskedPair(ExactValueKind of)
      : kind(of),
        dir(scratch_dir()),
        root(root_account(limits_with(kLimit))),
        a(make(kind, child_account(root, 1ull << 40, 1ull << 40), &dir)),
        b(make(ExactValueKind::Signed, child_account(root, 1ull << 40, 1ull << 40), &dir)) {}
  ExactValue value(uint64_t v) {
    if (kind != ExactValueKind::Bytes) return ExactValue::unsigned_value(v);
    std::snprintf(text, sizeof text, "v%09llu", static_cast<unsigned long long>(v));
    return ExactValue::byte_value(std::string_view(text, 10));
  }
  ExactValueKind kind;
  TempDir dir;
  ResourceAccount root;
  ExactStore a;
  ExactStore b;
  char text[16] = {};
};

// A store asked for part of what it holds spills its buffer and keeps the rest of it, emptied, for the entries
// that follow: the asker gets what it lacked, the budget is never passed, the kept buffer is filled again before
// the store grows or spills, and the counts are those of the values inserted. Numbers and texts alike.
TEST(ExactStoreInsert, AStoreAskedForPartOfItsBufferKeepsTheRest) {
  for (const ExactValueKind kind : {ExactValueKind::Unsigned, ExactValueKind::Bytes}) {
    SCOPED_TRACE(static_cast<int>(kind));
    AskedPair pair(kind);
    ExactStore& a = pair.a;
    const ResourceAccount& root = pair.root;
    uint64_t inserted = 0;
    // a fills the budget, to within less than a default numeric buffer.
    while (AskedPair::kLimit - root.memory_used() >= 65536 * 16 || a.buffered_entries() < a.entry_limit()) {
      insert_exact_value(a, pair.value(inserted), inserted);
      ++inserted;
    }
    ASSERT_TRUE(a.runs().empty());
    const uint64_t held = root.memory_used() - 2 * kSamples;

    insert_exact_value(pair.b, ExactValue::signed_value(-1), 0);
    EXPECT_EQ(pair.b.entry_limit(), 65536u);  // a default buffer: what b asked for
    ASSERT_EQ(a.runs().size(), 1u);
    EXPECT_EQ(a.runs()[0].record_count, inserted);
    ASSERT_TRUE(a.buffer_allocated());
    EXPECT_EQ(a.buffered_entries(), 0u);
    EXPECT_LE(root.memory_used(), AskedPair::kLimit);
    const uint64_t kept = root.memory_used() - 2 * kSamples - 65536 * 16;
    EXPECT_LT(kept, held - (AskedPair::kLimit - held - 2 * kSamples));
    EXPECT_GE(kept, held - 65536 * 16 - kGrowthMarginBytes);
    const uint64_t kept_limit = a.entry_limit();
    EXPECT_GT(kept_limit, 0u);
    EXPECT_LE(kept_limit * 16, kept);

    // The kept buffer takes entries up to its limit (for texts, or its arena's) without a run or a reservation
    // more; then a, which holds more than b, spills again on its own.
    const size_t reservations = a.buffer_reservation_count();
    const uint64_t before_second = inserted;
    while (a.runs().size() == 1) {
      insert_exact_value(a, pair.value(inserted % 1000), inserted);
      ++inserted;
      if (a.runs().size() == 1) {
        EXPECT_EQ(a.buffer_reservation_count(), reservations);
      }
    }
    EXPECT_GE(a.runs()[1].record_count, kind == ExactValueKind::Bytes ? kept_limit / 2 : kept_limit);
    EXPECT_EQ(a.runs()[0].record_count + a.runs()[1].record_count + a.buffered_entries(), inserted);
    EXPECT_LE(root.memory_used(), AskedPair::kLimit);
    EXPECT_TRUE(pair.b.runs().empty());

    const ExactSummary summary = finish_exact_store(std::move(a));
    EXPECT_EQ(summary.distinct_count, before_second);  // the values after it repeat the first thousand
    EXPECT_EQ(summary.duplicate_count, inserted - before_second);
    EXPECT_EQ(finish_exact_store(std::move(pair.b)).distinct_count, 1u);
    EXPECT_EQ(files_in(pair.dir.path()), 0u);
  }
}

// A store asked for no more than the room its buffer has past its entries gives that room back and spills
// nothing: its entries stay, its limit falls to what it keeps, and it goes on to that limit without a run.
TEST(ExactStoreInsert, AStoreAskedForLessThanItsRoomGivesItWithoutSpilling) {
  for (const ExactValueKind kind : {ExactValueKind::Unsigned, ExactValueKind::Bytes}) {
    SCOPED_TRACE(static_cast<int>(kind));
    AskedPair pair(kind);
    ExactStore& a = pair.a;
    const ResourceAccount& root = pair.root;
    const uint64_t entry_bytes = kind == ExactValueKind::Bytes ? 16 + 10 : 16;
    // a grows until b's default buffer no longer fits beside it; just grown, much of what it holds is room.
    uint64_t inserted = 0;
    while (AskedPair::kLimit - root.memory_used() >= 65536 * 16) {
      insert_exact_value(a, pair.value(inserted), inserted);
      ++inserted;
    }
    const uint64_t held = root.memory_used() - 2 * kSamples;
    ASSERT_GT(held - inserted * entry_bytes, 65536 * 16 + kGrowthMarginBytes);

    insert_exact_value(pair.b, ExactValue::signed_value(-1), 0);
    EXPECT_EQ(pair.b.entry_limit(), 65536u);
    EXPECT_TRUE(a.runs().empty());
    EXPECT_EQ(a.buffered_entries(), inserted);
    EXPECT_LE(root.memory_used(), AskedPair::kLimit);
    const uint64_t kept = root.memory_used() - 2 * kSamples - 65536 * 16;
    EXPECT_LT(kept, held);
    EXPECT_GE(kept, held - 65536 * 16 - kGrowthMarginBytes);
    EXPECT_GE(a.entry_limit(), inserted);
    EXPECT_LE(a.entry_limit() * 16 + (kind == ExactValueKind::Bytes ? a.arena_limit() : 0), kept);

    // It fills what it kept, then spills on its own (b holds less); nothing passes the budget.
    const size_t reservations = a.buffer_reservation_count();
    while (a.runs().empty()) {
      insert_exact_value(a, pair.value(inserted), inserted);
      ++inserted;
      if (a.runs().empty()) {
        EXPECT_EQ(a.buffer_reservation_count(), reservations);
      }
    }
    EXPECT_LE(root.memory_used(), AskedPair::kLimit);
    EXPECT_TRUE(pair.b.runs().empty());
    EXPECT_EQ(finish_exact_store(std::move(a)).distinct_count, inserted);
    EXPECT_EQ(finish_exact_store(std::move(pair.b)).distinct_count, 1u);
    EXPECT_EQ(files_in(pair.dir.path()), 0u);
  }
}

// Beside another store, a refused doubling takes half of what is left, so that the other's growth is granted too
// rather than that store spilling at once: here both grow by 1.5 MiB past 4 MiB and neither spills, where taking
// all 3 MiB would have had the first spill when the second grew.
TEST(ExactStoreInsert, AStoreBesideAnotherTakesHalfOfWhatIsLeft) {
  TempDir dir = scratch_dir();
  constexpr uint64_t kMiB = 1 << 20;
  ResourceAccount root = root_account(limits_with(2 * kSamples + 11 * kMiB + kGrowthMarginBytes));
  ExactStore a = make(ExactValueKind::Unsigned, child_account(root, 1ull << 40, 1ull << 40), &dir);
  ExactStore b = make(ExactValueKind::Unsigned, child_account(root, 1ull << 40, 1ull << 40), &dir);
  constexpr uint64_t kRows = 300000;
  for (uint64_t row = 0; row < kRows; ++row) {
    insert_exact_value(a, ExactValue::unsigned_value(row), row);
    insert_exact_value(b, ExactValue::unsigned_value(row / 2), row);
  }
  EXPECT_EQ(a.entry_limit(), 262144u + 98304);
  EXPECT_EQ(b.entry_limit(), 262144u + 98304);
  EXPECT_TRUE(a.runs().empty());
  EXPECT_TRUE(b.runs().empty());
  EXPECT_EQ(finish_exact_store(std::move(a)).distinct_count, kRows);
  EXPECT_EQ(finish_exact_store(std::move(b)).distinct_count, kRows / 2);
}

// A spill another store asks for that fails is the asked store's own error, at its next use; the asking store
// goes on with the memory the failed spill released.
TEST(ExactStoreInsert, FailedSpillAskedByAnotherStoreIsItsOwnNextError) {
  TempDir dir = scratch_dir();
  ResourceAccount root = root_account(limits_with(2 * kSamples + (1 << 20) + 1000, 1000));
  ExactStore a = make(ExactValueKind::Unsigned, child_account(root, 1ull << 40, 1000), &dir);
  ExactStore b = make(ExactValueKind::Unsigned, child_account(root, 1ull << 40, 1000), &dir);
  for (uint64_t row = 0; row < 65536; ++row) insert_exact_value(a, ExactValue::unsigned_value(row), row);
  // b asks a, which holds more than half a default buffer, to spill: a's spill is refused temporary storage.
  insert_exact_value(b, ExactValue::unsigned_value(7), 0);
  EXPECT_EQ(b.entry_limit(), 32768u);
  for (int attempt = 0; attempt < 2; ++attempt) {
    expect_limit(error_of([&] { insert_exact_value(a, ExactValue::unsigned_value(1), 1); }), "temporary storage",
                 65536 * 16 + 60, 0, 1000);
  }
  EXPECT_EQ(finish_exact_store(std::move(b)).distinct_count, 1u);
  EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST(ExactStoreInsert, NumericAllocationHalvesUnderPressureThenSpillsAtThatSize) {
  TempDir dir = scratch_dir();
  // Room for the samples and 524,288 bytes of buffer, not for 1,048,576.
  ResourceAccount account = root_account(limits_with(kSamples + 524288 + 1000));
  ExactStore store = make(ExactValueKind::Signed, account, &dir);
  insert_exact_value(store, ExactValue::signed_value(-1), 0);
  EXPECT_EQ(store.entry_limit(), 32768u);
  EXPECT_EQ(account.memory_used(), kSamples + 524288);
  for (uint64_t row = 1; row <= 32768; ++row) insert_exact_value(store, ExactValue::signed_value(int64_t(row)), row);
  ASSERT_EQ(store.runs().size(), 1u);
  EXPECT_EQ(store.runs()[0].record_count, 32768u);
  EXPECT_EQ(store.buffered_entries(), 1u);
  EXPECT_EQ(store.entry_limit(), 32768u);
}

TEST(ExactStoreInsert, MemoryRefusedAtEveryHalvingLeavesTheStoreUsable) {
  TempDir dir = scratch_dir();
  ResourceAccount account = root_account(limits_with(kSamples + 8));
  ExactStore store = make(ExactValueKind::Unsigned, account, &dir);
  expect_limit(error_of([&] { insert_exact_value(store, ExactValue::unsigned_value(1), 0); }), "memory", 16,
               kSamples, kSamples + 8);
  EXPECT_FALSE(store.buffer_allocated());
  EXPECT_EQ(account.memory_used(), kSamples);
}

TEST(ExactStoreInsert, ByteAllocationShrinksEntriesAndArenaTogether) {
  TempDir dir = scratch_dir();
  struct Case {
    uint64_t room;  // memory left after the samples
    uint64_t first_len;
    uint64_t entries;
    uint64_t arena;
  };
  const Case cases[] = {
      {786432, 1, 16384, 524288},  // the default fits: 48 bytes per entry
      {786431, 1, 8192, 262144},
      {400000, 1, 8192, 262144},
      {200000, 1, 4096, 131072},
      {16 + 32, 1, 1, 32},
      {16 + 70000, 70000, 1, 70000},   // never below the value being inserted
      {16 + 524288 + 1000, 524288 + 1000, 1, 524288 + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    ResourceAccount account = root_account(limits_with(kSamples + c.room));
    ExactStore store = make(ExactValueKind::Bytes, account, &dir);
    std::string value(c.first_len, 'v');
    insert_exact_value(store, ExactValue::byte_value(value), 0);
    EXPECT_EQ(store.entry_limit(), c.entries);
    EXPECT_EQ(store.arena_limit(), c.arena);
    EXPECT_EQ(account.memory_used(), kSamples + 16 * c.entries + c.arena);
  }
  // Both floors reached: the refusal is returned.
  ResourceAccount account = root_account(limits_with(kSamples + 16 + 99));
  ExactStore store = make(ExactValueKind::Bytes, account, &dir);
  std::string value(100, 'v');
  expect_limit(error_of([&] { insert_exact_value(store, ExactValue::byte_value(value), 0); }), "memory", 116,
               kSamples, kSamples + 115);
}

TEST(ExactStoreInsert, FirstByteValueLongerThanTheArenaBudgetSetsTheArena) {
  TempDir dir = scratch_dir();
  ExactStore store = make(ExactValueKind::Bytes, big_account(), &dir, 1);  // 32 arena bytes by default
  std::string value(100, 'x');
  insert_exact_value(store, ExactValue::byte_value(value), 0);
  EXPECT_EQ(store.arena_limit(), 100u);
  EXPECT_EQ(store.entry_limit(), 1u);
}

TEST(ExactStoreInsert, GrowsInMemoryWithoutADirectory) {
  ResourceAccount account = big_account();
  ExactStore store = make(ExactValueKind::Unsigned, account, nullptr);
  for (uint64_t row = 0; row <= 65536; ++row) insert_exact_value(store, ExactValue::unsigned_value(row), row);
  EXPECT_EQ(store.entry_limit(), 131072u);
  EXPECT_EQ(store.buffer_reservation_count(), 2u);
  EXPECT_EQ(account.memory_used(), kSamples + 131072 * 16);
  EXPECT_TRUE(store.runs().empty());

  // A refused growth leaves the buffer as it was.
  ResourceAccount tight = root_account(limits_with(kSamples + 65536 * 16 + 100));
  ExactStore small = make(ExactValueKind::Unsigned, tight, nullptr);
  for (uint64_t row = 0; row < 65536; ++row) insert_exact_value(small, ExactValue::unsigned_value(row), row);
  expect_limit(error_of([&] { insert_exact_value(small, ExactValue::unsigned_value(0), 0); }), "memory",
               65536 * 16, kSamples + 65536 * 16, kSamples + 65536 * 16 + 100);
  EXPECT_EQ(small.buffered_entries(), 65536u);
  EXPECT_EQ(small.entry_limit(), 65536u);
}

TEST(ExactStoreInsert, ByteGrowthInMemory) {
  ResourceAccount account = big_account();
  ExactStore store = make(ExactValueKind::Bytes, account, nullptr);
  std::string value(500000, 'a');
  insert_exact_value(store, ExactValue::byte_value(value), 0);  // 24,288 arena bytes left
  std::string longer(600000, 'b');
  insert_exact_value(store, ExactValue::byte_value(longer), 1);  // grows by max(shortfall, arena) = 575,712
  EXPECT_EQ(store.arena_limit(), 524288u + 575712);
  EXPECT_EQ(store.entry_limit(), 16384u);
  EXPECT_EQ(account.memory_used(), kSamples + 16384 * 48 + 575712);
  for (uint64_t row = 2; row <= 16384; ++row) insert_exact_value(store, ExactValue::byte_value(""), row);
  EXPECT_EQ(store.entry_limit(), 32768u);  // the entries doubled, the arena did not move
  EXPECT_EQ(store.arena_limit(), 524288u + 575712);
  EXPECT_EQ(store.buffer_reservation_count(), 3u);
}

TEST(ExactStoreInsert, OversizedByteValues) {
  // Lengths only: these values are refused before a byte of them is read.
  static const char kTiny[1] = {'x'};
  const std::string_view four_gib(kTiny, 4294967296ull);
  const std::string_view arena_max(kTiny, 4294967295ull);

  ExactStore fresh = make(ExactValueKind::Bytes, big_account(), nullptr);
  expect_limit(error_of([&] { insert_exact_value(fresh, ExactValue::byte_value(four_gib), 0); }),
               "single exact value", 4294967296ull, 0, 4294967295ull);
  EXPECT_FALSE(fresh.buffer_allocated());

  // Without a directory a value that cannot fit the arena fails the growth first.
  ExactStore grown = make(ExactValueKind::Bytes, big_account(), nullptr);
  insert_exact_value(grown, ExactValue::byte_value("a"), 0);
  expect_limit(error_of([&] { insert_exact_value(grown, ExactValue::byte_value(arena_max), 1); }),
               "exact_state_arena", 4294967295ull - 524287, 524288, 4294967295ull);
  EXPECT_EQ(grown.buffered_entries(), 1u);

  // With a directory the full buffer is spilled first; the store stays usable.
  TempDir dir = scratch_dir();
  ExactStore spilled = make(ExactValueKind::Bytes, big_account(), &dir);
  insert_exact_value(spilled, ExactValue::byte_value("a"), 0);
  expect_limit(error_of([&] { insert_exact_value(spilled, ExactValue::byte_value(four_gib), 1); }),
               "single exact value", 4294967296ull, 0, 4294967295ull);
  EXPECT_EQ(spilled.runs().size(), 1u);
  insert_exact_value(spilled, ExactValue::byte_value("b"), 2);
}

TEST(ExactStoreInsert, KindMismatchLeavesTheStoreUsable) {
  ExactStore store = make(ExactValueKind::Bytes, big_account(), nullptr);
  insert_exact_value(store, ExactValue::byte_value(""), 0);
  expect_corrupt(error_of([&] { insert_exact_value(store, ExactValue::signed_value(1), 1); }),
                 "Value kind does not match the exact-state plan");
  insert_exact_value(store, ExactValue::byte_value("x"), 2);
  EXPECT_EQ(store.buffered_entries(), 2u);
}

TEST(ExactStoreSpill, WithoutADirectoryNothingChanges) {
  ResourceLimits limits = limits_with(123456789);
  ExactStore store = make(ExactValueKind::Signed, root_account(limits), nullptr);
  for (int64_t i = 0; i < 10; ++i) insert_exact_value(store, ExactValue::signed_value(i), 0);
  expect_limit(error_of([&] { spill_exact_buffer(store); }), "exact_state_values_without_spill", 1, 10, 123456789);
  EXPECT_EQ(store.buffered_entries(), 10u);
}

TEST(ExactStoreSpill, NothingBufferedAddsNoRun) {
  TempDir dir = scratch_dir();
  ExactStore store = make(ExactValueKind::Signed, big_account(), &dir);
  spill_exact_buffer(store);
  EXPECT_TRUE(store.runs().empty());
  EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST(ExactStoreDrop, ReleasesEverythingAfterSuccess) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  {
    ExactStore store = make(ExactValueKind::Unsigned, account, &dir, 100);
    std::vector<std::pair<ExactValue, uint64_t>> entries;
    for (uint64_t row = 0; row < 1050; ++row) entries.push_back({ExactValue::unsigned_value(row % 7), row});
    insert_in_runs(store, entries, 100);
    EXPECT_EQ(store.runs().size(), 10u);
    EXPECT_EQ(files_in(dir.path()), 10u);
    EXPECT_EQ(account.temp_used(), 10 * (1600u + 60));
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
  EXPECT_EQ(account.memory_used(), 0u);
  EXPECT_EQ(account.temp_used(), 0u);
}

TEST(ExactStoreDrop, ReleasesEverythingAfterAFailedSpill) {
  TempDir dir = scratch_dir();
  // Temporary storage for one run of 10 records, not two.
  ResourceAccount account = root_account(limits_with(1ull << 30, 2 * (160 + 60) - 1));
  {
    ExactStore store = make(ExactValueKind::Unsigned, account, &dir, 10);
    for (uint64_t row = 0; row < 20; ++row) {
      insert_exact_value(store, ExactValue::unsigned_value(row), row);
      if (row == 9) spill_exact_buffer(store);
    }
    expect_limit(error_of([&] { spill_exact_buffer(store); }), "temporary storage", 220, 220, 439);
    EXPECT_EQ(store.runs().size(), 1u);
    EXPECT_EQ(files_in(dir.path()), 1u);
    EXPECT_EQ(account.memory_used(), kSamples);
    // The entries of the failed spill are gone, so the store refuses to go on.
    expect_corrupt(error_of([&] { insert_exact_value(store, ExactValue::unsigned_value(1), 21); }),
                   "Exact store is unusable after a failed operation");
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
  EXPECT_EQ(account.memory_used(), 0u);
  EXPECT_EQ(account.temp_used(), 0u);
}

TEST(ExactStoreDrop, FailedSpillIntoAVanishedDirectory) {
  std::optional<TempDir> dir = scratch_dir();
  ResourceAccount account = big_account();
  ExactStore store = make(ExactValueKind::Bytes, account, &*dir);
  insert_exact_value(store, ExactValue::byte_value("x"), 0);
  dir.reset();
  EngineError error = error_of([&] { spill_exact_buffer(store); });
  EXPECT_EQ(error.variant(), ErrorVariant::Io);
  EXPECT_EQ(error.text(), "No such file or directory");
  EXPECT_EQ(account.temp_used(), 0u);
  EXPECT_EQ(account.memory_used(), kSamples);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using namespace test;

// What a store shows of its state between inserts.
struct StoreState {
  uint64_t buffered, entry_limit, arena_limit, reservations, memory, temp;
  std::vector<Digest32> runs;
  bool operator==(const StoreState&) const = default;
};

StoreState state_of(const ExactStore& store, const ResourceAccount& account) {
  StoreState state{store.buffered_entries(), store.entry_limit(),  store.arena_limit(),
                   store.buffer_reservation_count(), account.memory_used(), account.temp_used(), {}};
  for (const ExactRun& run : store.runs()) state.runs.push_back(run.digest);
  return state;
}

// Blocks of up to 64 slots inserted whole where they fit (and one at a time where not, as the column kernels do)
// against the same values inserted one at a time: the stores must agree after every block, spilling, growing and
// compacting at the same entries, and finish alike.
TEST(ExactStoreBlock, MatchesOneAtATime) {
  std::mt19937_64 rng(20261216);
  for (const ExactValueKind kind : {ExactValueKind::Bytes, ExactValueKind::Signed, ExactValueKind::FloatBits}) {
    for (const bool with_dir : {true, false}) {
      SCOPED_TRACE(testing::Message() << "kind " << int(kind) << " dir " << with_dir);
      TempDir dir_a = scratch_dir(), dir_b = scratch_dir();
      // With a directory, a budget that refuses the buffers' growth every few hundred entries, beside the
      // readers' memory of a compaction; without one, room to grow.
      const uint64_t memory = with_dir ? kSamples + 24000 : 1ull << 40;
      ResourceAccount account_a = root_account(limits_with(memory)), account_b = root_account(limits_with(memory));
      const std::optional<uint64_t> hint = 1 + rng() % 150;
      ExactStore a = make(kind, account_a, with_dir ? &dir_a : nullptr, hint);
      ExactStore b = make(kind, account_b, with_dir ? &dir_b : nullptr, hint);
      uint64_t whole_blocks = 0, refused_blocks = 0, row = 0;
      std::vector<std::string> texts(64);
      std::string previous = "p";
      // Without a directory the buffer starts at the default budget: enough blocks to grow it twice.
      for (int block = 0; block < (with_dir ? 1600 : 3000); ++block) {
        const int count = rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 64) : 64;
        const uint64_t full = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
        const uint64_t valid = full & (rng() % 3 == 0 ? rng() & rng() : full);
        uint64_t bits[64];
        std::string_view views[64];
        for (int k = 0; k < count; ++k) {
          // Repeats of the value before (across nulls and blocks too), empty values and values past 16 and 64
          // bytes, so that shared bytes and every copy width come up.
          const uint64_t draw = rng() % 16;
          if (draw == 0) {
            texts[k] = previous;
          } else if (draw == 1) {
            texts[k].clear();
          } else {
            // Long values about as often as it takes for the arena, not the entries, to fill first at times.
            const size_t len = draw <= 4 ? 17 + rng() % 180 : rng() % 17;
            texts[k].assign(len, '\0');
            for (char& c : texts[k]) c = static_cast<char>('a' + rng() % 3);
          }
          if ((valid >> k) & 1) previous = texts[k];
          views[k] = texts[k];
          bits[k] = draw == 0 && k > 0 ? bits[k - 1] : rng() % 512 - 256;
        }
        const bool whole = kind == ExactValueKind::Bytes ? insert_exact_byte_block(a, views, valid, row)
                                                         : insert_exact_block(a, kind, bits, valid, row);
        ++(whole ? whole_blocks : refused_blocks);
        for (int k = 0; k < count; ++k) {
          if (!((valid >> k) & 1)) continue;
          const ExactValue value = kind == ExactValueKind::Bytes ? ExactValue::byte_value(views[k])
                                                                 : ExactValue{kind, bits[k], {}};
          if (!whole) insert_exact_value(a, value, row + k);
          insert_exact_value(b, value, row + k);
        }
        ASSERT_EQ(state_of(a, account_a), state_of(b, account_b)) << "block " << block;
        row += static_cast<uint64_t>(count) + rng() % 3;
      }
      EXPECT_GT(whole_blocks, 100u);
      EXPECT_GT(refused_blocks, with_dir ? 10u : 1u);
      if (with_dir) {
        EXPECT_GT(a.compactions(), 0u);
      }
      const ExactSummary sa = finish_exact_store(std::move(a)), sb = finish_exact_store(std::move(b));
      EXPECT_EQ(sa.duplicate_samples, sb.duplicate_samples);
      EXPECT_EQ(std::tie(sa.distinct_count, sa.duplicate_count, sa.runs_merged, sa.spill_bytes, sa.compactions,
                         sa.peak_memory_bytes, sa.peak_temp_bytes),
                std::tie(sb.distinct_count, sb.duplicate_count, sb.runs_merged, sb.spill_bytes, sb.compactions,
                         sb.peak_memory_bytes, sb.peak_temp_bytes));
    }
  }
}

// A block is refused whole, changing nothing, where the store would not take every value as it stands.
TEST(ExactStoreBlock, RefusedWithoutRoomOrOfAnotherKind) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  const uint64_t bits[64] = {};
  ExactStore numbers = make(ExactValueKind::Unsigned, account, &dir, 3);
  EXPECT_FALSE(insert_exact_block(numbers, ExactValueKind::Unsigned, bits, 1, 0));  // no buffer yet
  insert_exact_value(numbers, ExactValue::unsigned_value(7), 0);
  EXPECT_FALSE(insert_exact_block(numbers, ExactValueKind::Unsigned, bits, 0b111, 1));  // 3 > 2 left
  EXPECT_FALSE(insert_exact_block(numbers, ExactValueKind::Signed, bits, 0b1, 1));
  EXPECT_TRUE(insert_exact_block(numbers, ExactValueKind::Unsigned, bits, 0b101, 1));
  EXPECT_EQ(numbers.buffered_entries(), 3u);
  EXPECT_TRUE(numbers.runs().empty());

  ExactStore texts = make(ExactValueKind::Bytes, account, &dir, 2);  // 2 entries, 64 arena bytes
  insert_exact_value(texts, ExactValue::byte_value(std::string(60, 'x')), 0);
  const std::string_view five[2] = {"12345", "1234"};
  EXPECT_FALSE(insert_exact_byte_block(texts, five, 0b1, 1));  // 60 + 5 bytes > 64
  EXPECT_FALSE(insert_exact_block(texts, ExactValueKind::Bytes, bits, 0b1, 1));
  EXPECT_TRUE(insert_exact_byte_block(texts, five, 0b10, 1));
  EXPECT_EQ(texts.buffered_entries(), 2u);
}

}  // namespace
}  // namespace qv
