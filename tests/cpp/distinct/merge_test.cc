#include "distinct/merge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "distinct/cursor.h"
#include "distinct/fixture.h"

namespace qv {
namespace {

using namespace test;

uint64_t bits_of(double v) { return ExactValue::float_value(v).bits; }

// Each list is strictly ascending in the merge order.
// The merge of two runs (merged without the tournament) and of three: a run changed between its check and the
// merge's reads fails the merge at that run's end with the checksum error.
TEST(MergeHeap, RunChangedAfterItsCheckFailsAtItsEnd) {
  TempDir dir = scratch_dir();
  for (const size_t count : {2u, 3u}) {
    SCOPED_TRACE(count);
    std::vector<ExactRun> runs;
    for (uint64_t run = 0; run < count; ++run) {
      std::string payload;
      for (uint64_t value = run; value < 30; value += count) {
        put_u64(payload, value);
        put_u64(payload, value);
      }
      runs.push_back(raw_run(dir.path(), ExactValueKind::Unsigned, payload.size() / 16, payload, 8));
    }
    verify_exact_runs(runs, CancelFlag());
    ExactWalk walk = open_exact_walk(runs, nullptr, big_account(), [](std::span<const ExactRun> opened) {
      flip_payload_bit(opened[1].path(), 16);  // the run's second value, one more than its first
    });
    uint64_t merged = 0;
    expect_corrupt(error_of([&] { walk.for_each_record([&](const ExactRecordView&, uint32_t) { ++merged; }); }),
                   "Exact run payload checksum is invalid");
    EXPECT_GT(merged, 0u);
  }
}

TEST(MergeOrder, EveryKindInOrder) {
  const uint64_t nan = bits_of(std::nan("")), neg_nan = nan | (1ull << 63);
  struct Case {
    const char* name;
    std::vector<ExactRecord> ascending;
  };
  auto many = [](ExactValueKind kind, std::vector<uint64_t> bits) {
    std::vector<ExactRecord> out;
    for (uint64_t b : bits) out.push_back(num(kind, b, 0));
    return out;
  };
  const Case cases[] = {
      {"signed", many(ExactValueKind::Signed, {uint64_t(INT64_MIN), uint64_t(-1), 0, 1, uint64_t(INT64_MAX)})},
      {"unsigned", many(ExactValueKind::Unsigned, {0, 1, uint64_t(INT64_MAX), uint64_t(INT64_MIN), UINT64_MAX})},
      {"float bits", many(ExactValueKind::FloatBits,
                          {bits_of(0.0), bits_of(1e-300), bits_of(1.0), bits_of(INFINITY), nan, bits_of(-0.0),
                           bits_of(-1e-300), bits_of(-1.0), bits_of(-INFINITY), neg_nan, neg_nan + 1})},
      {"bytes", {bytes_record("", 0), bytes_record(std::string("\0", 1), 0), bytes_record("a", 0),
                 bytes_record(std::string("a\0", 2), 0), bytes_record("ab", 0), bytes_record("b", 0),
                 bytes_record("\x7f", 0), bytes_record("\x80", 0), bytes_record("\xff", 0)}},
      {"kinds, then rows", {num(ExactValueKind::Signed, 9, 0), num(ExactValueKind::Unsigned, 0, 0),
                            num(ExactValueKind::Unsigned, 0, 1), num(ExactValueKind::Unsigned, 0, UINT64_MAX),
                            num(ExactValueKind::FloatBits, 0, 0), bytes_record("", 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.ascending.size(); ++i) {
      for (size_t j = 0; j < c.ascending.size(); ++j) {
        int expected = i < j ? -1 : (i > j ? 1 : 0);
        EXPECT_EQ(compare_exact_records(c.ascending[i], c.ascending[j]), expected) << i << " vs " << j;
      }
    }
  }
}

TEST(MergeOrder, RunPositionBreaksTies) {
  ExactRecordView a{exact_numeric_key(ExactValueKind::Unsigned, 4), nullptr, 4, 4, 0, ExactValueKind::Unsigned};
  const uint8_t text[] = "abc";
  ExactRecordView bytes{exact_bytes_key(text, 3), text, 0, 4, 3, ExactValueKind::Bytes};
  for (const ExactRecordView& view : {a, bytes}) {
    EXPECT_TRUE(view_merge_less(view, 0, view, 1));
    EXPECT_FALSE(view_merge_less(view, 1, view, 0));
    EXPECT_FALSE(view_merge_less(view, 0, view, 0));
  }
}

// Runs of random sorted records merged in place, as compaction, the finish and the cursor merge them: byte values
// around the 16 bytes of the key (prefixes of one another, zero bytes that only the length tells apart, values
// equal in their first 16 bytes that differ after them), a few long ones, equal (value, row) pairs in several runs,
// and signed numbers; from one run to nine, so the tournament is played with and without leaves of no run (counts
// that are not powers of two), and the walk's own two-run merge, with either run ending first or empty.
TEST(MergeHeap, RunsMergeInMergeOrder) {
  TempDir dir = scratch_dir();
  std::mt19937_64 random(11);
  const std::string stem = "0123456789abcdef0123";
  for (int round = 0; round < 60; ++round) {
    const size_t run_count = 1 + round % 9;
    const bool bytes = round % 3 != 2;
    // (value, row, run index) in merge order; a number is its signed value as 8 big-endian bytes, sign flipped,
    // which sort as the numbers do.
    auto bits_of_key = [](const std::string& value) {
      uint64_t flipped = 0;
      for (char ch : value) flipped = (flipped << 8) | static_cast<uint8_t>(ch);
      return flipped ^ (1ull << 63);
    };
    std::vector<std::tuple<std::string, uint64_t, uint32_t>> want;
    std::vector<ExactRun> runs;
    for (uint32_t run = 0; run < run_count; ++run) {
      std::vector<std::pair<std::string, uint64_t>> records;
      // Rounds 10 and 19 merge two runs, one of them empty.
      const bool empty = (round == 10 && run == 1) || (round == 19 && run == 0);
      for (size_t i = 0, count = empty ? 0 : random() % 80; i < count; ++i) {
        std::string value;
        if (bytes) {
          value = random() % 40 == 0 ? std::string(200 + random() % 200, 'q') : stem.substr(0, random() % 21);
          for (char& ch : value) {
            if (random() % 6 == 0) ch = "\x00\x01\xff"[random() % 3];
          }
        } else {
          const uint64_t flipped = (random() % 7 - 3) ^ (1ull << 63);
          for (int b = 7; b >= 0; --b) value.push_back(static_cast<char>(flipped >> (8 * b)));
        }
        records.emplace_back(value, random() % 4);
      }
      std::sort(records.begin(), records.end());
      std::string payload;
      uint64_t longest = bytes ? 0 : 8;
      for (const auto& [value, row] : records) {
        if (bytes) {
          put_u32(payload, static_cast<uint32_t>(value.size()));
          payload += value;
          longest = std::max<uint64_t>(longest, value.size());
        } else {
          put_u64(payload, bits_of_key(value));
        }
        put_u64(payload, row);
        want.emplace_back(value, row, run);
      }
      runs.push_back(raw_run(dir.path(), bytes ? ExactValueKind::Bytes : ExactValueKind::Signed, records.size(),
                             payload, longest));
    }
    std::sort(want.begin(), want.end());
    SCOPED_TRACE(testing::Message() << "round " << round);
    std::vector<ExactRunReader> readers = open_exact_runs(runs);
    auto read = [&readers](uint32_t run, ExactRecordView& view) { return read_exact_view(readers[run], view); };
    MergeHeap heap;
    heap.fill(readers.size(), read);
    for (const auto& [value, row, run] : want) {
      ASSERT_FALSE(heap.empty());
      const ExactRecordView& top = heap.top();
      if (bytes) {
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(top.data), top.len), value);
      } else {
        ASSERT_EQ(top.bits, bits_of_key(value));
      }
      ASSERT_EQ(top.row, row);
      ASSERT_EQ(heap.top_run(), run);
      heap.advance_top(read);
    }
    EXPECT_TRUE(heap.empty());

    // The walk of the runs, which merges two runs without the heap, gives the same records from fresh readers.
    size_t at = 0;
    open_exact_walk(runs, nullptr, big_account()).for_each_record([&](const ExactRecordView& view, uint32_t run) {
      ASSERT_LT(at, want.size());
      const auto& [value, row, want_run] = want[at++];
      if (bytes) {
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(view.data), view.len), value);
      } else {
        ASSERT_EQ(view.bits, bits_of_key(value));
      }
      ASSERT_EQ(view.row, row);
      ASSERT_EQ(run, want_run);
    });
    EXPECT_EQ(at, want.size());
    if (bytes) continue;

    // The numeric merge, which reads each run a block at a time, gives the same values and rows in the same order.
    std::vector<ExactRunReader> blocks = open_exact_runs(runs);
    at = 0;
    merge_numeric_sources(
        runs.size(), uint64_t{1} << 63,
        [&](uint64_t run, NumericRecords& block) { return read_numeric_block(blocks[run], block); },
        [&](uint64_t bits, uint64_t row) {
          ASSERT_LT(at, want.size());
          const auto& [value, want_row, want_run] = want[at++];
          ASSERT_EQ(bits, bits_of_key(value));
          ASSERT_EQ(row, want_row);
        });
    EXPECT_EQ(at, want.size());
  }
}

// The numeric merge over sources of blocks of any size: records whose value and row are all ones (the largest
// key there is, which only the source tells apart from an ended one) and equal pairs in several sources all come
// out in order, and sources that are empty or end early are passed over.
TEST(MergeHeap, NumericMergeOfBlocksKeepsTheMergeOrder) {
  std::mt19937_64 random(5);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const size_t count = round % 7;  // 0 to 6 sources
    const uint64_t flip = round % 2 == 0 ? uint64_t{1} << 63 : 0;
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> sources(count);
    std::vector<std::tuple<uint64_t, uint64_t, size_t>> want;  // (bits ^ flip, row, source)
    for (size_t source = 0; source < count; ++source) {
      for (size_t i = 0, n = random() % 50; i < n; ++i) {
        const uint64_t pick = random() % 8;
        const uint64_t bits = pick == 0 ? ~flip : pick == 1 ? flip : random() % 6;
        const uint64_t row = pick == 0 ? UINT64_MAX : random() % 3;
        sources[source].emplace_back(bits, row);
        want.emplace_back(bits ^ flip, row, source);
      }
      std::sort(sources[source].begin(), sources[source].end(), [flip](const auto& a, const auto& b) {
        return std::pair(a.first ^ flip, a.second) < std::pair(b.first ^ flip, b.second);
      });
    }
    std::sort(want.begin(), want.end());
    // Each source is handed over in blocks of 1 to 4 records.
    std::vector<std::vector<uint8_t>> laid(count);
    std::vector<size_t> next_at(count, 0);
    for (size_t source = 0; source < count; ++source) {
      for (const auto& [bits, row] : sources[source]) {
        uint8_t record[16];
        std::memcpy(record, &bits, 8);
        std::memcpy(record + 8, &row, 8);
        laid[source].insert(laid[source].end(), record, record + 16);
      }
    }
    size_t at = 0;
    merge_numeric_sources(
        count, flip,
        [&](uint64_t source, NumericRecords& block) {
          const size_t left = sources[source].size() - next_at[source];
          if (left == 0) return false;
          block.count = std::min<size_t>(left, 1 + random() % 4);
          block.data = laid[source].data() + 16 * next_at[source];
          next_at[source] += block.count;
          return true;
        },
        [&](uint64_t bits, uint64_t row) {
          ASSERT_LT(at, want.size());
          const auto& [key, want_row, source] = want[at++];
          ASSERT_EQ(bits, key ^ flip);
          ASSERT_EQ(row, want_row);
        });
    EXPECT_EQ(at, want.size());
  }
}

ExactStore new_store(const TempDir& dir, const ResourceAccount& account, ExactValueKind kind = ExactValueKind::Unsigned,
                     CancelFlag cancel = CancelFlag()) {
  return new_exact_store(kind, account, dir.path(), 1, std::move(cancel));
}

// One record as one more run.
void add_run(ExactStore& store, const ExactValue& value, uint64_t row) {
  insert_exact_value(store, value, row);
  spill_exact_buffer(store);
}

TEST(Compaction, ThirtyTwoRunsStayAndTheThirtyThirdMergesThemIntoOne) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  ExactStore store = new_store(dir, account);
  for (uint64_t row = 0; row < 32; ++row) add_run(store, ExactValue::unsigned_value(100 - row), row);
  insert_exact_value(store, ExactValue::unsigned_value(68), 32);
  EXPECT_EQ(store.runs().size(), 32u);
  EXPECT_EQ(store.compactions(), 0u);

  // The 33rd run: the 33 runs of level 0 are more than one pass takes, so it merges the oldest 32.
  spill_exact_buffer(store);
  compact_exact_runs(store);
  ASSERT_EQ(store.runs().size(), 2u);
  EXPECT_EQ(store.compactions(), 1u);
  EXPECT_EQ(store.widest_merge(), 32u);
  std::vector<ExactRecord> merged = read_all(store.runs()[0]);
  ASSERT_EQ(merged.size(), 32u);
  for (uint64_t i = 0; i < 32; ++i) EXPECT_EQ(merged[i], num(ExactValueKind::Unsigned, 69 + i, 31 - i));
  EXPECT_EQ(read_all(store.runs()[1]), std::vector<ExactRecord>{num(ExactValueKind::Unsigned, 68, 32)});
  EXPECT_EQ(files_in(dir.path()), 2u);
  EXPECT_EQ(account.temp_used(), (32 * 16 + 60) + (16 + 60u));
}

// 64 runs at once: 32 one-record runs spilled by the store, then 32 more written straight into its run set.
ExactStore sixty_four_runs(const TempDir& dir, const ResourceAccount& account, CancelFlag cancel = CancelFlag()) {
  ExactStore store = new_store(dir, account, ExactValueKind::Unsigned, cancel);
  for (uint64_t row = 0; row < 32; ++row) {
    insert_exact_value(store, ExactValue::unsigned_value(row), row);
    spill_exact_buffer(store);
  }
  ExactBuffer other(ExactValueKind::Unsigned);
  other.allocate(Reservation(), 1, 0);
  for (uint64_t row = 0; row < 32; ++row) {
    other.append_numeric(row, 100 + row);
    store.run_set().write_run(other);
    other.empty();
  }
  return store;
}

TEST(Compaction, SixtyFourRunsTakeTwoPassesOfThirtyTwoRunsEach) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  ExactStore store = sixty_four_runs(dir, account);
  ASSERT_EQ(store.runs().size(), 64u);
  compact_exact_runs(store);
  // The first pass merges the oldest 32 runs; the second the 32 left at level 0, not the first pass's run again.
  ASSERT_EQ(store.runs().size(), 2u);
  EXPECT_EQ(store.compactions(), 2u);
  EXPECT_EQ(store.widest_merge(), 32u);
  // Every (value, row) pair survives, in merge order: value, then row.
  std::vector<ExactRecord> first, second;
  for (uint64_t v = 0; v < 32; ++v) {
    first.push_back(num(ExactValueKind::Unsigned, v, v));
    second.push_back(num(ExactValueKind::Unsigned, v, 100 + v));
  }
  EXPECT_EQ(read_all(store.runs()[0]), first);
  EXPECT_EQ(read_all(store.runs()[1]), second);
  EXPECT_EQ(store.runs()[0].level, 1u);
  EXPECT_EQ(store.runs()[1].level, 1u);
  EXPECT_EQ(files_in(dir.path()), 2u);
  EXPECT_EQ(account.temp_used(), 2 * (32 * 16 + 60u));
}

// Records written by compaction stay within a small multiple of the records times log32 of the runs, with at most
// 32 runs merged at a time into 32 or fewer.
TEST(Compaction, EachRecordIsRewrittenAboutLogThirtyTwoTimes) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  ExactStore store = new_store(dir, account);
  constexpr uint64_t kRuns = 1200;
  uint64_t rewritten = 0;  // records of the runs compaction wrote
  for (uint64_t row = 0; row < kRuns; ++row) {
    add_run(store, ExactValue::unsigned_value(row % 97), row);
    std::set<std::string> before;
    for (const ExactRun& run : store.runs()) before.insert(run.path());
    compact_exact_runs(store);
    ASSERT_LE(store.runs().size(), 32u);
    for (const ExactRun& run : store.runs()) {
      if (!before.count(run.path())) rewritten += run.record_count;
    }
  }
  EXPECT_EQ(store.widest_merge(), 32u);
  // log32(1200) is about 2.05; merging the front run again and again rewrote each record about 19 times.
  EXPECT_GT(rewritten, kRuns);
  EXPECT_LT(double(rewritten) / kRuns, 3.0);
  ExactSummary summary = finish_exact_store(std::move(store));
  EXPECT_EQ(summary.distinct_count, 97u);
  EXPECT_EQ(summary.duplicate_count, kRuns - 97);
}

TEST(Compaction, FloatBitsMergeInBitOrder) {
  TempDir dir = scratch_dir();
  ExactStore floats = new_store(dir, big_account(), ExactValueKind::FloatBits);
  for (double v : {1.0, -1.0, -0.0}) add_run(floats, ExactValue::float_value(v), 0);
  // Pad to 33 runs with runs of the value 1.0 so that one pass merges the three.
  for (int i = 3; i < 33; ++i) add_run(floats, ExactValue::float_value(1.0), 1);
  compact_exact_runs(floats);
  std::vector<ExactRecord> merged = read_all(floats.runs()[0]);
  ASSERT_EQ(merged.size(), 32u);
  EXPECT_EQ(merged[0], num(ExactValueKind::FloatBits, bits_of(1.0), 0));
  EXPECT_EQ(merged[29], num(ExactValueKind::FloatBits, bits_of(1.0), 1));
  EXPECT_EQ(merged[30], num(ExactValueKind::FloatBits, bits_of(-0.0), 0));
  EXPECT_EQ(merged[31], num(ExactValueKind::FloatBits, bits_of(-1.0), 0));
}

TEST(Compaction, CancelBetweenPassesKeepsEveryRun) {
  TempDir dir = scratch_dir();
  CancelFlag cancel;
  ExactStore store = sixty_four_runs(dir, big_account(), cancel);
  cancel.set();
  EXPECT_EQ(error_of([&] { compact_exact_runs(store); }).variant(), ErrorVariant::Cancelled);
  EXPECT_EQ(store.runs().size(), 64u);
  EXPECT_EQ(files_in(dir.path()), 64u);
}

// A damaged run in the group: the whole group and the new file go, with their reservations; the rest stays.
TEST(Compaction, FailedPassRemovesItsFilesAndReservations) {
  struct Case {
    const char* name;
    size_t offset;  // byte of the 7th run file to flip
    const char* text;
  };
  const Case cases[] = {
      {"payload", 60 + 3, "Exact run payload checksum is invalid"},
      {"record count in the header", 12, "Exact run metadata changed after creation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir = scratch_dir();
    ResourceAccount account = big_account();
    {
      ExactStore store = sixty_four_runs(dir, account);
      std::string file = read_file(store.runs()[6].path());
      file[c.offset] ^= 1;
      write_file(store.runs()[6].path(), file);
      expect_corrupt(error_of([&] { compact_exact_runs(store); }), c.text);
      EXPECT_EQ(store.runs().size(), 32u);
      EXPECT_EQ(files_in(dir.path()), 32u);
      EXPECT_EQ(account.temp_used(), 32 * (16 + 60u));
      EXPECT_EQ(account.memory_used(), 1600u);  // the samples; the merge memory is back
      expect_corrupt(error_of([&] { finish_exact_store(std::move(store)); }),
                     "Exact store is unusable after a failed operation");
    }
    EXPECT_EQ(files_in(dir.path()), 0u);
    EXPECT_EQ(account.memory_used(), 0u);
    EXPECT_EQ(account.temp_used(), 0u);
  }
}

// A run of the group changed as the pass is about to read it fails the pass with the checksum error, not a merged
// run that holds a value no run had.
TEST(Compaction, RunChangedUnderTheMergeFailsThePass) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  ExactStore store = new_store(dir, account);
  for (uint64_t row = 0; row < 33; ++row) add_run(store, ExactValue::unsigned_value(2 * row), row);
  store.run_set().set_read_hook([](std::span<const ExactRun> runs) {
    ASSERT_EQ(runs.size(), 32u);
    flip_payload_bit(runs[5].path(), 0);
  });
  expect_corrupt(error_of([&] { compact_exact_runs(store); }), "Exact run payload checksum is invalid");
  EXPECT_EQ(store.runs().size(), 1u);
  EXPECT_EQ(files_in(dir.path()), 1u);
}

// A length damaged before the pass, which the merge meets before any digest, still fails it with the checksum
// error, as a whole check of the group made first would.
TEST(Compaction, LengthDamagedBeforehandFailsAsAWholeCheckWould) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  ExactStore store = new_store(dir, account, ExactValueKind::Bytes);
  for (uint64_t row = 0; row < 33; ++row) add_run(store, ExactValue::byte_value("value"), row);
  std::string file = read_file(store.runs()[5].path());
  file[60 + 2] ^= 0x40;  // the record's length, far past the run's longest value
  write_file(store.runs()[5].path(), file);
  expect_corrupt(error_of([&] { compact_exact_runs(store); }), "Exact run payload checksum is invalid");
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(Compaction, RefusedTemporaryStorageDropsTheGroup) {  // the oldest 32 runs
  TempDir dir = scratch_dir();
  // Room for 64 one-record runs and not for the 32-record run that merges them.
  ResourceAccount account = root_account(limits_with(1ull << 30, 64 * 76 + 100));
  ExactStore store = sixty_four_runs(dir, account);
  expect_limit(error_of([&] { compact_exact_runs(store); }), "temporary storage", 32 * 16 + 60, 64 * 76,
               64 * 76 + 100);
  EXPECT_EQ(files_in(dir.path()), 32u);
  EXPECT_EQ(account.temp_used(), 32 * 76u);
}

}  // namespace
}  // namespace qv
