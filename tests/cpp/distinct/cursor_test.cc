#include "distinct/cursor.h"

#include <random>
#include <set>

#include "distinct/fixture.h"

namespace qv {
namespace {

using namespace test;

std::vector<ExactRecord> walk(DistinctCursor& cursor) {
  std::vector<ExactRecord> out;
  ExactRecord record;
  while (next_distinct_value(cursor, record)) out.push_back(record);
  return out;
}

// A store spilled completely, in runs of `budget` entries, and compacted: every value is in a run file.
ExactStore sealed(const TempDir& dir, const ResourceAccount& account, ExactValueKind kind,
                  const std::vector<std::pair<ExactValue, uint64_t>>& entries, uint64_t budget) {
  ExactStore store = new_exact_store(kind, account, dir.path(), budget, CancelFlag());
  insert_in_runs(store, entries, budget);
  spill_exact_buffer(store);
  compact_exact_runs(store);
  return store;
}

TEST(DistinctCursor, EmptyListEndsAtOnceAndAgain) {
  ResourceAccount account = big_account();
  CancelFlag cancel;
  DistinctCursor cursor = open_distinct_cursor({}, account, cancel);
  EXPECT_EQ(cursor.reserved_bytes(), 0u);
  ExactRecord record;
  EXPECT_FALSE(next_distinct_value(cursor, record));
  EXPECT_FALSE(next_distinct_value(cursor, record));
  cancel.set();
  EXPECT_EQ(error_of([&] { next_distinct_value(cursor, record); }).variant(), ErrorVariant::Cancelled);
}

TEST(DistinctCursor, SmallestRowAcrossRunsAndRepeatsSkipped) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  const std::vector<std::pair<ExactValue, uint64_t>> apart = {
      {ExactValue::signed_value(5), 8}, {ExactValue::signed_value(5), 3}, {ExactValue::signed_value(9), 1}};
  std::vector<std::pair<ExactValue, uint64_t>> repeated = apart;
  for (int i = 0; i < 10000; ++i) repeated.push_back({ExactValue::signed_value(-2), 50 + uint64_t(i)});
  ExactStore store = sealed(dir, account, ExactValueKind::Signed, apart, 1);  // one record per run
  ExactStore big_run = sealed(dir, account, ExactValueKind::Signed, repeated, 20000);
  ASSERT_EQ(store.runs().size(), 3u);
  ASSERT_EQ(big_run.runs().size(), 1u);
  const std::vector<ExactRecord> tail = {num(ExactValueKind::Signed, 5, 3), num(ExactValueKind::Signed, 9, 1)};
  {
    DistinctCursor cursor = open_distinct_cursor(store.runs(), account, CancelFlag());
    EXPECT_EQ(cursor.reserved_bytes(), 3 * 376u + 8);
    EXPECT_EQ(walk(cursor), tail);
  }
  {
    DistinctCursor cursor = open_distinct_cursor(big_run.runs(), account, CancelFlag());
    ExactRecord record;
    ASSERT_TRUE(next_distinct_value(cursor, record));
    EXPECT_EQ(record, num(ExactValueKind::Signed, uint64_t(-2), 50));
    EXPECT_EQ(walk(cursor), tail);
  }
  // Dropping the cursors gave their memory back.
  EXPECT_EQ(account.memory_used(), 2 * 1600u);
}

TEST(DistinctCursor, BytesComeOutPrefixFirst) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  ExactStore store = sealed(dir, account, ExactValueKind::Bytes,
                            {{ExactValue::byte_value("ab"), 0}, {ExactValue::byte_value("a"), 1},
                             {ExactValue::byte_value(""), 2}, {ExactValue::byte_value("a"), 0}},
                            2);
  DistinctCursor cursor = open_distinct_cursor(store.runs(), account, CancelFlag());
  EXPECT_EQ(walk(cursor), (std::vector<ExactRecord>{bytes_record("", 2), bytes_record("a", 0), bytes_record("ab", 0)}));
}

TEST(DistinctCursor, OpeningVerifiesEveryRunAndAReadFaultSurfacesMidWalk) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  std::vector<std::pair<ExactValue, uint64_t>> entries;
  for (uint64_t i = 0; i < 100; ++i) entries.push_back({ExactValue::unsigned_value(i), i});
  ExactStore store = sealed(dir, account, ExactValueKind::Unsigned, entries, 100);
  std::string path = store.runs()[0].path();
  std::string file = read_file(path);
  file[100] ^= 1;
  write_file(path, file);
  expect_corrupt(error_of([&] { open_distinct_cursor(store.runs(), account, CancelFlag()); }),
                 "Exact run payload checksum is invalid");
  EXPECT_EQ(account.memory_used(), 1600u);

  file[100] ^= 1;
  write_file(path, file);
  DistinctCursor cursor = open_distinct_cursor(store.runs(), account, CancelFlag());
  std::ofstream(path, std::ios::app) << "x";
  expect_corrupt(error_of([&] { walk(cursor); }), "Exact run contains trailing bytes");
  ExactRecord record;
  expect_corrupt(error_of([&] { next_distinct_value(cursor, record); }),
                 "Exact distinct cursor is unusable after a failed read");
}

// A run changed under an open cursor past what its reader had staged: the walk fails at that run's end with the
// checksum error and never reports its end, over a run list and over a store walked with its buffer.
TEST(DistinctCursor, RunChangedUnderAnOpenCursorFailsTheWalk) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  std::vector<std::pair<ExactValue, uint64_t>> entries;
  for (uint64_t i = 0; i < 30000; ++i) entries.push_back({ExactValue::unsigned_value(i), i});
  constexpr uint64_t kRunRecords = 10000;  // 160,000 payload bytes, more than one staging buffer
  const uint64_t changed_at = 16 * 6000;   // a value past the first staged bytes
  static_assert(16 * 6000 > kRunStagingBytes);
  for (const bool from_store : {false, true}) {
    SCOPED_TRACE(from_store ? "store" : "run list");
    ExactStore store = new_exact_store(ExactValueKind::Unsigned, account, dir.path(), kRunRecords, CancelFlag());
    insert_in_runs(store, entries, kRunRecords);
    insert_exact_value(store, ExactValue::unsigned_value(40000), 40000);
    if (!from_store) spill_exact_buffer(store);
    DistinctCursor cursor =
        from_store ? open_store_cursor(store, CancelFlag()) : open_distinct_cursor(store.runs(), account, CancelFlag());
    flip_payload_bit(store.runs()[1].path(), changed_at);
    ExactRecord record;
    size_t walked = 0;
    expect_corrupt(error_of([&] {
                     while (next_distinct_value(cursor, record)) ++walked;
                   }),
                   "Exact run payload checksum is invalid");
    EXPECT_LT(walked, entries.size());
  }
}

TEST(DistinctCursor, MemoryRefusedAtOpening) {
  TempDir dir = scratch_dir();
  ResourceAccount account = root_account(limits_with(1600 + 1000));
  ExactStore store = sealed(dir, account, ExactValueKind::Unsigned,
                            {{ExactValue::unsigned_value(1), 0}, {ExactValue::unsigned_value(2), 0},
                             {ExactValue::unsigned_value(3), 0}},
                            1);
  expect_limit(error_of([&] { open_distinct_cursor(store.runs(), account, CancelFlag()); }), "memory",
               3 * 376 + 8, 1600, 2600);
}

// A store walked where it is (its runs merged with its buffer, sorted in place) yields what the walk of the same
// entries spilled whole yields: numbers, and bytes short enough to pack, of the length the sort keeps in chunks,
// and longer, with repeats inside the buffer, inside runs and across the two. The store takes no entry from then
// on; it still spills its sorted buffer, and walks the same again.
TEST(DistinctCursor, StoreWalkedWhereItIsMatchesItsWalkSpilledWhole) {
  TempDir dir = scratch_dir();
  for (uint64_t seed = 0; seed < 12; ++seed) {
    std::vector<std::string> storage;
    storage.reserve(120000);
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    const bool bytes = seed % 2 == 0;
    const ExactValueKind kind = bytes ? ExactValueKind::Bytes : ExactValueKind::Signed;
    std::vector<std::pair<ExactValue, uint64_t>> entries;
    // Every fourth store is large enough for the byte sort to split its longer values before it sorts them in
    // the cache, so that it keeps chunks from past their shared prefix; the others keep them from the start.
    const size_t count = seed % 4 == 0 ? 110000 + random() % 3000 : 200 + random() % 3000;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t v = random() % (1 + count / 2);
      if (bytes) {
        // Lengths 1 to 5 (packed), 8, 10 to 15 after a shared 9-byte prefix, and 70 (past any chunk).
        const size_t shape = v % 4;
        std::string value = shape == 0 ? std::to_string(v % 100000) : std::string(9, '\0') + std::to_string(v);
        if (shape == 1) value = std::to_string(10000000 + v % 90000000);
        if (shape == 3) value.resize(70, 'z');
        storage.push_back(std::move(value));
        entries.push_back({ExactValue::byte_value(storage.back()), random() % 5000});
      } else {
        entries.push_back({ExactValue::signed_value(static_cast<int64_t>(v) - 500), random() % 5000});
      }
    }
    ResourceAccount account = big_account();
    const std::vector<ExactRecord> whole = [&] {
      ExactStore spilled = sealed(dir, account, kind, entries, 1 + random() % 700);
      DistinctCursor cursor = open_distinct_cursor(spilled.runs(), account, CancelFlag());
      return walk(cursor);
    }();
    // Runs of the first entries, the rest left in the buffer.
    ExactStore store = new_exact_store(kind, account, dir.path(), std::nullopt, CancelFlag());
    const size_t spilled_part = seed % 3 == 0 ? 0 : random() % count;
    insert_in_runs(store, {entries.begin(), entries.begin() + static_cast<ptrdiff_t>(spilled_part)},
                   1 + random() % 500);
    spill_exact_buffer(store);
    for (size_t i = spilled_part; i < count; ++i) insert_exact_value(store, entries[i].first, entries[i].second);
    const size_t runs = store.runs().size();
    {
      DistinctCursor cursor = open_store_cursor(store, CancelFlag());
      EXPECT_EQ(walk(cursor), whole);
      EXPECT_EQ(error_of([&] { insert_exact_value(store, entries[0].first, 0); }).variant(),
                ErrorVariant::CorruptData);
    }
    spill_exact_buffer(store);
    EXPECT_EQ(store.runs().size(), runs + (spilled_part < count ? 1 : 0));
    DistinctCursor again = open_store_cursor(store, CancelFlag());
    EXPECT_EQ(walk(again), whole);
  }
}

// While a cursor walks a store's buffer, another store refused memory does not make it spill; once the cursor is
// dropped, it does.
TEST(DistinctCursor, StoreWalkedIsNotAskedToSpill) {
  TempDir dir = scratch_dir();
  constexpr uint64_t kMiB = 1 << 20;
  ResourceAccount root = root_account(limits_with(2 * 1600 + 2 * kMiB + kMiB / 2));
  ExactStore walked = new_exact_store(ExactValueKind::Unsigned, root, dir.path(), std::nullopt, CancelFlag());
  for (uint64_t row = 0; row < 131072; ++row) insert_exact_value(walked, ExactValue::unsigned_value(row % 1000), row);
  ASSERT_TRUE(walked.runs().empty());
  {
    DistinctCursor cursor = open_store_cursor(walked, CancelFlag());
    ExactStore other = new_exact_store(ExactValueKind::Unsigned, root, dir.path(), std::nullopt, CancelFlag());
    insert_exact_value(other, ExactValue::unsigned_value(1), 0);
    EXPECT_EQ(other.entry_limit(), 32768u);  // halved into what was free
    EXPECT_TRUE(walked.runs().empty());
    EXPECT_EQ(walk(cursor).size(), 1000u);
  }
  ExactStore other = new_exact_store(ExactValueKind::Unsigned, root, dir.path(), std::nullopt, CancelFlag());
  insert_exact_value(other, ExactValue::unsigned_value(1), 0);
  EXPECT_EQ(other.entry_limit(), 65536u);
  ASSERT_EQ(walked.runs().size(), 1u);
  EXPECT_EQ(walked.runs()[0].record_count, 131072u);
}

// Two walks side by side as a merge join give exactly the values of A missing from B, each at its first row.
TEST(DistinctCursor, MergeJoinOfTwoWalksIsTheSetDifference) {
  TempDir dir = scratch_dir();
  for (uint64_t seed = 0; seed < 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    const bool bytes = seed % 2 == 1;
    const uint64_t domain = 1 + random() % 200;
    std::map<std::string, uint64_t> first_row_a;  // value key -> smallest row
    std::set<std::string> in_b;
    std::vector<std::string> storage;
    storage.reserve(1000);
    std::vector<std::pair<ExactValue, uint64_t>> a, b;
    auto draw = [&](std::vector<std::pair<ExactValue, uint64_t>>& side, std::string& key) {
      uint64_t v = random() % domain;
      uint64_t row = random() % 1000;
      if (bytes) {
        storage.push_back(std::string(v % 5, static_cast<char>('a' + v % 3)) + std::to_string(v));
        key = storage.back();
        side.push_back({ExactValue::byte_value(storage.back()), row});
      } else {
        // Spread across the whole unsigned range so that the top bit matters.
        uint64_t bits = v * 0x9E3779B97F4A7C15ull;
        key = std::string(reinterpret_cast<const char*>(&bits), 8);
        side.push_back({ExactValue::unsigned_value(bits), row});
      }
      return row;
    };
    std::string key;
    for (size_t i = 0, n = random() % 300; i < n; ++i) {
      uint64_t row = draw(a, key);
      auto [it, fresh] = first_row_a.emplace(key, row);
      if (!fresh) it->second = std::min(it->second, row);
    }
    for (size_t i = 0, n = random() % 300; i < n; ++i) {
      draw(b, key);
      in_b.insert(key);
    }
    std::map<std::string, uint64_t> expected;
    for (const auto& [k, row] : first_row_a) {
      if (!in_b.count(k)) expected.emplace(k, row);
    }

    const ExactValueKind kind = bytes ? ExactValueKind::Bytes : ExactValueKind::Unsigned;
    ResourceAccount account = big_account();
    ExactStore store_a = sealed(dir, account, kind, a, 1 + random() % 8);
    ExactStore store_b = sealed(dir, account, kind, b, 1 + random() % 8);
    DistinctCursor walk_a = open_distinct_cursor(store_a.runs(), account, CancelFlag());
    DistinctCursor walk_b = open_distinct_cursor(store_b.runs(), account, CancelFlag());
    std::map<std::string, uint64_t> missing;
    ExactRecord ra, rb, previous;
    auto advance_a = [&] {
      previous = ra;
      bool more = next_distinct_value(walk_a, ra);
      if (more) {
        EXPECT_LT(compare_exact_record_values(previous, ra), 0);  // strictly ascending
      }
      return more;
    };
    bool has_a = next_distinct_value(walk_a, ra), has_b = next_distinct_value(walk_b, rb);
    while (has_a) {
      int c = has_b ? compare_exact_record_values(ra, rb) : -1;
      if (c < 0) {
        std::string k = bytes ? ra.bytes : std::string(reinterpret_cast<const char*>(&ra.bits), 8);
        missing.emplace(k, ra.row);
        has_a = advance_a();
      } else if (c == 0) {
        has_a = advance_a();
        has_b = next_distinct_value(walk_b, rb);
      } else {
        has_b = next_distinct_value(walk_b, rb);
      }
    }
    EXPECT_EQ(missing, expected);
  }
}

}  // namespace
}  // namespace qv
