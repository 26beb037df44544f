// The buffer sort against a plain sort, over value shapes that take its every path: keys that differ only in
// one byte, long shared prefixes, all-equal ranges, prefixes of one another, sorted and reversed input, and
// range sizes and lengths on both sides of each switch-over (16 and a few thousand integer entries, 7 packed
// bytes, 8-byte chunks, the range length from which byte strings are split before their cached sort, and the one
// from which integers whose next byte takes few values split on two bytes).
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "sort/entry_sort.h"
#include "distinct/fixture.h"
#include "distinct/store.h"

namespace qv {
namespace {

using namespace test;

constexpr size_t kCounts[] = {2, 63, 64, 65, 129, 700, 6000};

// Spills the entries as one run and checks its records, then finishes them in memory and checks the summary.
// A `hint` sizes the spilled store's buffer instead of room for everything (which leaves the arena spare room).
template <class V>
void expect_sorted_like_reference(ExactValueKind kind, const std::vector<std::pair<V, uint64_t>>& entries,
                                  const TempDir& dir, std::optional<uint64_t> hint = std::nullopt) {
  uint64_t bytes = 0, longest = 8;
  std::vector<ExactValue> values;
  if constexpr (std::is_same_v<V, std::string>) longest = 0;
  for (const auto& [value, row] : entries) {
    if constexpr (std::is_same_v<V, std::string>) {
      values.push_back(ExactValue::byte_value(value));
      bytes += value.size();
      longest = std::max<uint64_t>(longest, value.size());
    } else {
      values.push_back({kind, static_cast<uint64_t>(value), {}});
    }
  }
  // Room for everything in one buffer: entries and arena.
  ExactStore spilled =
      new_exact_store(kind, big_account(), dir.path(), hint.value_or(entries.size() + bytes / 32 + 1), CancelFlag());
  ExactStore in_memory = new_exact_store(kind, big_account(1000), std::nullopt, std::nullopt, CancelFlag());
  for (size_t i = 0; i < entries.size(); ++i) {
    insert_exact_value(spilled, values[i], entries[i].second);
    insert_exact_value(in_memory, values[i], entries[i].second);
  }
  spill_exact_buffer(spilled);
  ASSERT_EQ(spilled.runs().size(), 1u);
  EXPECT_EQ(spilled.runs()[0].longest_value_len, longest);

  std::vector<std::pair<V, uint64_t>> sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  std::vector<ExactRecord> want;
  for (const auto& [value, row] : sorted) {
    if constexpr (std::is_same_v<V, std::string>) {
      want.push_back(bytes_record(value, row));
    } else {
      want.push_back(num(kind, static_cast<uint64_t>(value), row));
    }
  }
  EXPECT_EQ(read_all(spilled.runs()[0]), want);
  expect_same_result(finish_exact_store(std::move(in_memory)), reference_summary(entries, 1000));
}

// The same, with the keys' bits read as signed values for a Signed store.
void expect_sorted_as(ExactValueKind kind, const std::vector<std::pair<uint64_t, uint64_t>>& entries,
                      const TempDir& dir) {
  if (kind != ExactValueKind::Signed) return expect_sorted_like_reference(kind, entries, dir);
  std::vector<std::pair<int64_t, uint64_t>> as_signed(entries.size());
  std::transform(entries.begin(), entries.end(), as_signed.begin(),
                 [](const auto& e) { return std::pair{static_cast<int64_t>(e.first), e.second}; });
  expect_sorted_like_reference(kind, as_signed, dir);
}

// `len` bytes drawn from the first `symbols` bytes of `alphabet`.
std::string draw(std::mt19937_64& r, const char* alphabet, size_t symbols, size_t len) {
  std::string out(len, '\0');
  for (char& ch : out) ch = alphabet[r() % symbols];
  return out;
}

// Rows: ascending as inserted, or random with repeats (equal (value, row) pairs are interchangeable).
uint64_t next_row(std::mt19937_64& random, size_t i, bool ascending, size_t count) {
  return ascending ? i : random() % (count + 1);
}

TEST(ExactStoreSort, IntegersOfEveryShapeSortLikeAPlainSort) {
  TempDir dir = scratch_dir();
  using Shape = uint64_t (*)(std::mt19937_64&, size_t, size_t);
  const std::pair<const char*, Shape> shapes[] = {
      {"random", [](std::mt19937_64& r, size_t, size_t) { return uint64_t(r()); }},
      {"few distinct", [](std::mt19937_64& r, size_t, size_t) { return uint64_t(r() % 37); }},
      {"all equal", [](std::mt19937_64&, size_t, size_t) { return uint64_t(0x8000'0000'0000'0001); }},
      {"around zero", [](std::mt19937_64& r, size_t, size_t) { return uint64_t(int64_t(r() % 601) - 300); }},
      {"one middle byte", [](std::mt19937_64& r, size_t, size_t) { return 0x1234'5600'0000'0089 | (r() % 256) << 32; }},
      {"high and low bytes", [](std::mt19937_64& r, size_t, size_t) { return (r() % 3) << 62 | (r() % 3); }},
      {"ascending", [](std::mt19937_64&, size_t i, size_t) { return uint64_t(i * 0x0101'0101'0101); }},
      {"descending", [](std::mt19937_64&, size_t i, size_t n) { return uint64_t((n - i) * 0x0001'0001'0001); }},
  };
  std::mt19937_64 random(37);
  for (ExactValueKind kind : {ExactValueKind::Signed, ExactValueKind::Unsigned}) {
    for (const auto& [name, shape] : shapes) {
      for (size_t count : kCounts) {
        for (bool ascending_rows : {true, false}) {
          SCOPED_TRACE(testing::Message() << name << " kind " << int(kind) << " count " << count << " rows "
                                          << (ascending_rows ? "ascending" : "random"));
          std::vector<std::pair<int64_t, uint64_t>> signed_entries;
          std::vector<std::pair<uint64_t, uint64_t>> unsigned_entries;
          for (size_t i = 0; i < count; ++i) {
            const uint64_t value = shape(random, i, count), row = next_row(random, i, ascending_rows, count);
            signed_entries.push_back({static_cast<int64_t>(value), row});
            unsigned_entries.push_back({value, row});
          }
          if (kind == ExactValueKind::Signed) {
            expect_sorted_like_reference(kind, signed_entries, dir);
          } else {
            expect_sorted_like_reference(kind, unsigned_entries, dir);
          }
        }
      }
    }
  }
}

// Long integer ranges whose next byte takes few values split on two bytes at once: text packed into the key,
// small integers (the split then decides the last byte), few values high up with random bytes below, and bytes
// whose values lie too far apart for the split to pay. Long ranges also skip the bytes their buckets share.
TEST(ExactStoreSort, IntegersAroundTheTwoByteSplitSortLikeAPlainSort) {
  TempDir dir = scratch_dir();
  auto digits = [](std::mt19937_64& r, int count) {
    uint64_t word = 0;
    for (int i = 0; i < count; ++i) word |= uint64_t('0' + r() % 10) << (56 - 8 * i);
    return word;
  };
  using Shape = std::function<uint64_t(std::mt19937_64&)>;
  const std::pair<const char*, Shape> shapes[] = {
      {"packed decimal text", [&](std::mt19937_64& r) {
         const int len = 1 + int(r() % 7);
         return digits(r, len) | uint64_t(len);
       }},
      {"below 2^11, few high bytes", [](std::mt19937_64& r) { return (r() % 5) << 8 | (r() % 100); }},
      {"below 2^19", [](std::mt19937_64& r) { return r() % (1 << 19); }},
      {"few top bytes, random below", [](std::mt19937_64& r) { return (r() % 3) << 56 | (r() >> 8); }},
      {"two far-apart byte values", [](std::mt19937_64& r) { return (r() % 2 ? 0xffull : 0) << 40 | (r() % 4000); }},
      {"around zero", [](std::mt19937_64& r) { return uint64_t(int64_t(r() % 20001) - 10000); }},
      // Long ranges start each bucket at the highest byte its own keys differ in.
      {"rare -1 among 29-bit values", [](std::mt19937_64& r) { return r() % 64 == 0 ? ~0ull : r() % (1 << 29); }},
      {"equal keys within each top byte", [](std::mt19937_64& r) { return (r() % 3) * 0x0101'0101'0101'0101; }},
      {"few top and next bytes, one random byte below",
       [](std::mt19937_64& r) { return (r() % 4) << 56 | (r() % 3) << 48 | (r() % 256) << 16; }},
  };
  std::mt19937_64 random(43);
  const size_t wide = entry_sort::kWideMinimum;
  for (ExactValueKind kind : {ExactValueKind::Signed, ExactValueKind::Unsigned}) {
    for (const auto& [name, shape] : shapes) {
      for (size_t count : {wide - 1, wide, wide + 1, 3 * wide}) {
        for (bool ascending_rows : {true, false}) {
          SCOPED_TRACE(testing::Message() << name << " kind " << int(kind) << " count " << count << " rows "
                                          << (ascending_rows ? "ascending" : "random"));
          std::vector<std::pair<uint64_t, uint64_t>> entries(count);
          for (size_t i = 0; i < count; ++i) entries[i] = {shape(random), next_row(random, i, ascending_rows, count)};
          expect_sorted_as(kind, entries, dir);
        }
      }
    }
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// Integer ranges of a few thousand entries or fewer are sorted through a scratch on their highest 16 differing
// bits, then finished by insertion, by rows (equal keys) or as a range of their own (keys that
// differ further down): sizes around each of those switch-overs (and a long range whose buckets take that sort),
// keys whose differing bits leave a digit constant, equal runs on both sides of the insertion size, and rows
// ascending, random and descending. Short packed byte strings and the byte sort's cached entries (24 bytes,
// so fewer of them fit) take the same sort.
TEST(ExactStoreSort, IntegersAroundTheInCacheSortSortLikeAPlainSort) {
  TempDir dir = scratch_dir();
  using Shape = uint64_t (*)(std::mt19937_64&, size_t, size_t);
  const std::pair<const char*, Shape> shapes[] = {
      {"random", [](std::mt19937_64& r, size_t, size_t) { return uint64_t(r()); }},
      {"16 low bits", [](std::mt19937_64& r, size_t, size_t) { return uint64_t(r() % 65536); }},
      {"9 low bits", [](std::mt19937_64& r, size_t, size_t) { return uint64_t(r() % 512); }},
      {"mostly pairs", [](std::mt19937_64& r, size_t, size_t n) { return uint64_t(r() % (n / 2 + 1)) << 20; }},
      {"runs of 17", [](std::mt19937_64&, size_t i, size_t) { return uint64_t(i / 17 % 5) << 35; }},
      {"few high, few low", [](std::mt19937_64& r, size_t, size_t) { return (r() % 3) << 60 | (r() % 5); }},
      {"bits 40, 20, 0", [](std::mt19937_64& r, size_t, size_t) {
         return (r() % 2) << 40 | (r() % 2) << 20 | (r() % 2);
       }},
  };
  const size_t in_cache = entry_sort::kInCacheBytes / 16;  // entries of 16 bytes
  const size_t insertion = entry_sort::kInsertionMaximum;
  const size_t counts[] = {insertion,    insertion + 1, 256,          257,
                           in_cache - 1, in_cache,      in_cache + 1, 3 * in_cache};
  std::mt19937_64 random(47);
  auto row_of = [&random](size_t i, int rows, size_t count) {
    return rows == 2 ? count - i : next_row(random, i, rows == 0, count);
  };
  for (ExactValueKind kind : {ExactValueKind::Signed, ExactValueKind::Unsigned}) {
    for (const auto& [name, shape] : shapes) {
      for (size_t count : counts) {
        for (int rows : {0, 1, 2}) {  // ascending, random with repeats, descending
          SCOPED_TRACE(testing::Message() << name << " kind " << int(kind) << " count " << count << " rows " << rows);
          std::vector<std::pair<uint64_t, uint64_t>> entries(count);
          for (size_t i = 0; i < count; ++i) entries[i] = {shape(random, i, count), row_of(i, rows, count)};
          expect_sorted_as(kind, entries, dir);
        }
      }
    }
  }
  // Splits with a few buckets too long for the scratch count each of those buckets as its entries are placed:
  // three, eight or one (the other holding rare -1s), whose own buckets are then split or counted again.
  const std::pair<const char*, Shape> long_shapes[] = {
      {"three top values, random below",
       [](std::mt19937_64& r, size_t, size_t) { return uint64_t((r() % 3) << 62 | (r() >> 8)); }},
      {"eight values, 16 bits below",
       [](std::mt19937_64& r, size_t, size_t) { return uint64_t((r() % 8) << 40 | (r() % 65536)); }},
      {"rare -1 among 29-bit values",
       [](std::mt19937_64& r, size_t, size_t) { return uint64_t(r() % 64 == 0 ? ~0ull : r() % (1 << 29)); }},
  };
  for (ExactValueKind kind : {ExactValueKind::Signed, ExactValueKind::Unsigned}) {
    for (const auto& [name, shape] : long_shapes) {
      for (int rows : {1, 2}) {
        const size_t count = 50 * in_cache;
        SCOPED_TRACE(testing::Message() << name << " kind " << int(kind) << " rows " << rows);
        std::vector<std::pair<uint64_t, uint64_t>> entries(count);
        for (size_t i = 0; i < count; ++i) entries[i] = {shape(random, i, count), row_of(i, rows, count)};
        expect_sorted_as(kind, entries, dir);
      }
    }
  }
  // Packed short values, and values that tie on their first 8 bytes in twos or tens (the cached entries' chunks).
  const size_t cached_in_cache = entry_sort::kInCacheBytes / 24;  // entries with their 8-byte chunk
  const char* hex = "0123456789abcdef";
  for (size_t count : {insertion + 1, size_t{257}, in_cache, cached_in_cache - 1, cached_in_cache,
                       cached_in_cache + 1}) {
    for (int rows : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "bytes, count " << count << " rows " << rows);
      std::vector<std::pair<std::string, uint64_t>> packed, tied;
      for (size_t i = 0; i < count; ++i) {
        packed.push_back({draw(random, "\x00\x01\xff", 3, random() % 8), row_of(i, rows, count)});
        std::string head = std::to_string(random() % (count / (i % 2 ? 2 : 10) + 1));
        head.insert(0, 8 - head.size(), '0');
        tied.push_back({head + draw(random, hex, 16, random() % 4), row_of(i, rows, count)});
      }
      expect_sorted_like_reference(ExactValueKind::Bytes, packed, dir);
      expect_sorted_like_reference(ExactValueKind::Bytes, tied, dir);
    }
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// Long integer ranges are split carrying several entries at once, each along its own cycle, after passing over
// those already in their bucket. Shapes: two buckets of
// either size (one entry alone first or last, or even halves), buckets of fewer entries than are carried at once
// among long ones, sorted input with a few entries out of place, and dense spans with rare outliers in other top
// bytes (a few, or a long run of one), or with a few keys above the span where a sample of the keys does not
// look, in its top byte or beyond.
TEST(ExactStoreSort, IntegersSplitSeveralEntriesAtATimeSortLikeAPlainSort) {
  TempDir dir = scratch_dir();
  using Shape = uint64_t (*)(std::mt19937_64&, size_t, size_t);
  const std::pair<const char*, Shape> shapes[] = {
      {"one low top byte, first", [](std::mt19937_64& r, size_t i, size_t) {
         return i == 0 ? r() % 65536 : uint64_t{1} << 56 | r() % (1 << 20);
       }},
      {"one high top byte, last", [](std::mt19937_64& r, size_t i, size_t n) {
         return i + 1 == n ? ~uint64_t{0} : r() % (1 << 20);
       }},
      {"two top bytes, even", [](std::mt19937_64& r, size_t, size_t) { return (r() % 2) << 56 | r() % (1 << 20); }},
      {"few top bytes, rarely any", [](std::mt19937_64& r, size_t, size_t) {
         return (r() % 200 == 0 ? r() % 256 : r() % 4) << 56 | r() % (1 << 24);
       }},
      {"ascending, a few moved", [](std::mt19937_64& r, size_t i, size_t n) {
         return r() % 1000 == 0 ? r() % (n << 20) : uint64_t(i) << 20;
       }},
      // Evenly spaced keys miss entries at odd places: a first count started where they differ must count again.
      {"dense span, a few far above at odd places", [](std::mt19937_64& r, size_t i, size_t) {
         return i % 2 == 1 && r() % 1000 == 0 ? uint64_t(r()) : r() % (1 << 20);
       }},
      {"dense span, a few one byte above at odd places", [](std::mt19937_64& r, size_t i, size_t) {
         return (i % 2 == 1 && r() % 1000 == 0 ? uint64_t{1} << 24 : 0) | r() % (1 << 20);
       }},
      {"dense span, every odd place one byte above", [](std::mt19937_64& r, size_t i, size_t) {
         return (i % 2 == 1 ? uint64_t{1} << 24 : 0) | r() % (1 << 20);
       }},
      // The first count splits a dense span's top byte by the byte below and the rest by their top byte at once.
      {"dense span, rare outliers below and above", [](std::mt19937_64& r, size_t, size_t) -> uint64_t {
         const uint64_t pick = r() % 128;
         if (pick < 2) return pick == 0 ? r() % (uint64_t{1} << 40) : ~uint64_t{0} - r() % 1000;
         return uint64_t{0x40} << 56 | r() % (1 << 29);
       }},
      {"dense span, a long run of one outlier", [](std::mt19937_64& r, size_t, size_t) {
         return r() % 24 == 0 ? ~uint64_t{0} : r() % (1 << 22);
       }},
      {"dense span and rare outliers, a few at odd places above the span",
       [](std::mt19937_64& r, size_t i, size_t) -> uint64_t {
         if (i % 2 == 1 && r() % 1000 == 0) return uint64_t{1} << 40 | r() % (1 << 20);
         return r() % 64 == 0 ? ~uint64_t{0} : r() % (1 << 20);
       }},
  };
  const size_t count = 50 * (entry_sort::kInCacheBytes / 16);
  std::mt19937_64 random(53);
  for (ExactValueKind kind : {ExactValueKind::Signed, ExactValueKind::Unsigned}) {
    for (const auto& [name, shape] : shapes) {
      for (bool ascending_rows : {true, false}) {
        SCOPED_TRACE(testing::Message() << name << " kind " << int(kind) << " rows "
                                        << (ascending_rows ? "ascending" : "random"));
        std::vector<std::pair<uint64_t, uint64_t>> entries(count);
        for (size_t i = 0; i < count; ++i) entries[i] = {shape(random, i, count), next_row(random, i, ascending_rows, count)};
        expect_sorted_as(kind, entries, dir);
      }
    }
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
}

TEST(ExactStoreSort, ByteStringsOfEveryShapeSortLikeAPlainSort) {
  TempDir dir = scratch_dir();
  // Bytes drawn from {0x00, 0x01, 0xff} so that zero padding, high bytes and ties all occur.
  auto noise = [](std::mt19937_64& r, size_t len) {
    std::string out(len, '\0');
    for (char& ch : out) ch = "\x00\x01\xff"[r() % 3];
    return out;
  };
  std::mt19937_64 random(40);
  const std::string ladder = noise(random, 210);
  using Shape = std::function<std::string(std::mt19937_64&, size_t)>;
  const std::pair<const char*, Shape> shapes[] = {
      {"short and random", [&](std::mt19937_64& r, size_t) { return noise(r, r() % 20); }},
      {"lengths 6 to 17", [&](std::mt19937_64& r, size_t) { return noise(r, 6 + r() % 12); }},
      {"24-byte prefix", [&](std::mt19937_64& r, size_t) { return std::string(24, 'p') + noise(r, r() % 10); }},
      {"200-byte prefix", [&](std::mt19937_64& r, size_t) { return std::string(200, 'q') + noise(r, r() % 3); }},
      {"prefixes of one value", [&](std::mt19937_64& r, size_t) { return ladder.substr(0, r() % 211); }},
      {"equal 200 bytes", [&](std::mt19937_64&, size_t) { return ladder.substr(0, 200); }},
      {"equal but the last byte", [&](std::mt19937_64& r, size_t) { return ladder.substr(0, 99) + noise(r, 1); }},
      {"two prefix families", [&](std::mt19937_64& r, size_t) {
         return (r() % 2 ? std::string(40, 'a') : std::string(33, 'b')) + noise(r, 8 + r() % 2);
       }},
      {"counter with shared prefix", [&](std::mt19937_64&, size_t i) {
         std::string digits = std::to_string(i);
         return "order-" + std::string(20 - digits.size(), '0') + digits;
       }},
  };
  for (const auto& [name, shape] : shapes) {
    for (size_t count : kCounts) {
      for (int order : {0, 1, 2}) {  // as drawn, ascending, descending
        for (bool ascending_rows : {true, false}) {
          SCOPED_TRACE(testing::Message() << name << " count " << count << " order " << order << " rows "
                                          << (ascending_rows ? "ascending" : "random"));
          std::vector<std::string> values;
          for (size_t i = 0; i < count; ++i) values.push_back(shape(random, i));
          if (order != 0) std::sort(values.begin(), values.end());
          if (order == 2) std::reverse(values.begin(), values.end());
          std::vector<std::pair<std::string, uint64_t>> entries;
          for (size_t i = 0; i < count; ++i) entries.push_back({values[i], next_row(random, i, ascending_rows, count)});
          expect_sorted_like_reference(ExactValueKind::Bytes, entries, dir);
        }
      }
    }
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// Long ranges split on two bytes at once: values that end on either of the two bytes, few byte values (text),
// ranges that still hold thousands of values after one such split, and shared prefixes before and after it.
TEST(ExactStoreSort, ByteStringsAroundTheTwoByteSplitSortLikeAPlainSort) {
  TempDir dir = scratch_dir();
  const char* hex = "0123456789abcdef";
  using Shape = std::function<std::string(std::mt19937_64&)>;
  const std::pair<const char*, Shape> shapes[] = {
      {"8-byte prefix, 0 to 5 hex", [&](std::mt19937_64& r) { return "prefix/:" + draw(r, hex, 16, r() % 6); }},
      {"two-byte families, then hex", [&](std::mt19937_64& r) {
         return std::string(r() % 2 ? "ab" : "ba") + "cdefgh" + draw(r, hex, 16, r() % 5);
       }},
      {"bytes 0, 1, 0xff, 8 to 11 long", [&](std::mt19937_64& r) { return draw(r, "\x00\x01\xff", 3, 8 + r() % 4); }},
      {"32 hex", [&](std::mt19937_64& r) { return draw(r, hex, 16, 32); }},
      {"24-byte prefix, then 1 or 2 bytes", [&](std::mt19937_64& r) {
         return std::string(24, 'p') + draw(r, "\x00\x01\xff", 3, 1 + r() % 2);
       }},
      {"equal 40 bytes", [&](std::mt19937_64&) { return std::string(39, 'e') + "!"; }},
  };
  std::mt19937_64 random(42);
  const size_t wide = entry_sort::kWideMinimum;
  for (const auto& [name, shape] : shapes) {
    for (size_t count : {wide - 1, wide, wide + 1, 3 * wide}) {
      for (bool ascending_rows : {true, false}) {
        SCOPED_TRACE(testing::Message() << name << " count " << count << " rows "
                                        << (ascending_rows ? "ascending" : "random"));
        std::vector<std::pair<std::string, uint64_t>> entries;
        for (size_t i = 0; i < count; ++i) entries.push_back({shape(random), next_row(random, i, ascending_rows, count)});
        expect_sorted_like_reference(ExactValueKind::Bytes, entries, dir);
      }
    }
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// Ranges below the cached-sort size are ordered on 8 bytes carried beside each entry, longer ones are split
// first: values that tie on those 8 bytes (shared prefixes, few distinct long values, prefixes of one another,
// equal values far apart), lengths that end on every side of a chunk, ranges still over the size after one
// split (two leading byte pairs, with or without a shared byte after them), and values too long for the split to
// carry its digit in the entry.
TEST(ExactStoreSort, ByteStringsAroundTheCachedSortSortLikeAPlainSort) {
  TempDir dir = scratch_dir();
  const char* hex = "0123456789abcdef";
  std::mt19937_64 random(46);
  const std::string ladder = draw(random, "\x00\x01\xff", 3, 40);
  std::vector<std::string> long_values;
  for (int i = 0; i < 40; ++i) long_values.push_back(std::string(91, 'l') + draw(random, "\x00\x01\xff", 3, 9));
  using Shape = std::function<std::string(std::mt19937_64&, size_t)>;
  const std::pair<const char*, Shape> shapes[] = {
      {"32 hex", [&](std::mt19937_64& r, size_t) { return draw(r, hex, 16, 32); }},
      {"two heads, then 1 to 12 bytes", [&](std::mt19937_64& r, size_t) {
         return std::string(r() % 2 ? "ab" : "ba") + draw(r, "\x00\x01\xff", 3, 1 + r() % 12);
       }},
      {"24-byte prefix, 0 to 9 hex", [&](std::mt19937_64& r, size_t) { return std::string(24, 'p') + draw(r, hex, 16, r() % 10); }},
      {"40 values of 100 bytes", [&](std::mt19937_64& r, size_t) { return long_values[r() % long_values.size()]; }},
      {"prefixes of one value", [&](std::mt19937_64& r, size_t) { return ladder.substr(0, r() % 41); }},
      // Values from 2^15 bytes on leave no room in the entry for the split's digit.
      {"32 hex and a few of 2^15 - 1 or 2^15 bytes", [&](std::mt19937_64& r, size_t i) {
         return i % 20000 == 5 ? draw(r, hex, 16, (1 << 15) - (i / 20000 % 2)) : draw(r, hex, 16, 32);
       }},
      // Ranges still over the size after the first split, one with a byte all its values share after it: the
      // splits below take their digits from the 8 bytes the first one kept, and the cached sorts their chunks,
      // where those reach.
      {"two heads, a dash or a dot, a number", [&](std::mt19937_64& r, size_t) {
         return std::string(r() % 2 ? "AB-" : r() % 2 ? "YZ-" : "YZ.") + std::to_string(r() % 2000000000);
       }},
      // More two-byte digits than one move fills at once: the entries move by their first byte, then by the second.
      {"two of 26 letters, a dash, a number", [&](std::mt19937_64& r, size_t) {
         return draw(r, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 26, 2) + "-" + std::to_string(1000000 + r() % 9000000);
       }},
      // The same, with a second letter that is nearly always one: most buckets of the second move hold fewer
      // entries than it carries at once, beside one that holds nearly all.
      {"two letters, the second rarely not A", [&](std::mt19937_64& r, size_t) {
         const std::string second = r() % 40 == 0 ? draw(r, "BCDEFGHIJKLMNOPQRSTUVWXYZ", 25, 1) : "A";
         return draw(r, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 26, 1) + second + "-" + std::to_string(r() % 100000);
       }},
      // One byte shared by all: the first split reads the values again one byte deeper.
      {"a shared byte, then 32 hex", [&](std::mt19937_64& r, size_t) { return "#" + draw(r, hex, 16, 32); }},
      {"three values in turn", [&](std::mt19937_64&, size_t i) {
         // Two of them one's prefix, the third apart from the first byte on.
         return i % 3 == 2 ? "\x02" + ladder.substr(1) : ladder.substr(0, i % 3 == 0 ? 40 : 39);
       }},
  };
  const size_t cached = entry_sort::kCachedMaximum;
  for (const auto& [name, shape] : shapes) {
    const bool split_twice = std::strcmp(name, "two heads, then 1 to 12 bytes") == 0 ||
                             std::strcmp(name, "two heads, a dash or a dot, a number") == 0 ||
                             std::strcmp(name, "three values in turn") == 0 ||
                             std::strcmp(name, "two letters, the second rarely not A") == 0;
    for (size_t count : {cached - 1, cached, cached + 1, 3 * cached}) {
      if (count == 3 * cached && !split_twice) continue;
      for (bool ascending_rows : {true, false}) {
        if (ascending_rows && count != cached) continue;  // rows that ascend take no path of their own here
        SCOPED_TRACE(testing::Message() << name << " count " << count << " rows "
                                        << (ascending_rows ? "ascending" : "random"));
        std::vector<std::pair<std::string, uint64_t>> entries;
        for (size_t i = 0; i < count; ++i) {
          entries.push_back({shape(random, i), next_row(random, i, ascending_rows, count)});
        }
        expect_sorted_like_reference(ExactValueKind::Bytes, entries, dir);
        // An arena filled to its last byte leaves the split no room to keep the values' next bytes in.
        if (std::strcmp(name, "32 hex") == 0) expect_sorted_like_reference(ExactValueKind::Bytes, entries, dir, count);
      }
    }
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// Short values (packed into their entries) now and then among longer ones, which then set them apart as they are
// first split: longer values that split many ways or few, that share one byte or a long prefix, that are too long
// to carry the split's digit, or that are all one value; short values that are prefixes of longer ones, or equal
// to each other.
TEST(ExactStoreSort, ShortValuesAmongLongerOnesSortLikeAPlainSort) {
  TempDir dir = scratch_dir();
  const char* hex = "0123456789abcdef";
  const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::mt19937_64 random(47);
  const std::string one_long = draw(random, hex, 16, 30);
  using Shape = std::function<std::string(std::mt19937_64&, size_t)>;
  const std::pair<const char*, Shape> longer_shapes[] = {
      {"two of 26 letters, a dash, a number",
       [&](std::mt19937_64& r, size_t) {
         return draw(r, letters, 26, 2) + "-" + std::to_string(1000000 + r() % 9000000);
       }},
      {"32 hex", [&](std::mt19937_64& r, size_t) { return draw(r, hex, 16, 32); }},
      {"a shared byte, then 32 hex", [&](std::mt19937_64& r, size_t) { return "#" + draw(r, hex, 16, 32); }},
      {"24-byte prefix, 0 to 9 hex",
       [&](std::mt19937_64& r, size_t) { return std::string(24, 'p') + draw(r, hex, 16, r() % 10); }},
      {"24-byte prefix, 0 or 1 hex",
       [&](std::mt19937_64& r, size_t) { return std::string(24, 'p') + draw(r, hex, 16, r() % 2); }},
      {"32 hex and a few of 2^15 bytes", [&](std::mt19937_64& r, size_t i) {
         return draw(r, hex, 16, i % 20000 == 5 ? size_t{1} << 15 : 32);
       }},
      {"one value of 30 bytes", [&](std::mt19937_64&, size_t) { return one_long; }},
  };
  const size_t cached = entry_sort::kCachedMaximum;
  for (const auto& [name, shape] : longer_shapes) {
    for (size_t count : {cached, 3 * cached}) {
      for (bool ascending_rows : {true, false}) {
        if (ascending_rows && count != cached) continue;
        SCOPED_TRACE(testing::Message() << name << " count " << count << " rows "
                                        << (ascending_rows ? "ascending" : "random"));
        std::vector<std::pair<std::string, uint64_t>> entries;
        for (size_t i = 0; i < count; ++i) {
          std::string value = shape(random, i);
          if (random() % 16 == 0) {
            // 0 to 7 bytes: a longer value's head, or drawn from bytes that sort before and after it.
            const size_t len = random() % 8;
            value = random() % 2 ? value.substr(0, len) : draw(random, "\x00\xff#p", 4, len);
          }
          entries.push_back({value, next_row(random, i, ascending_rows, count)});
        }
        expect_sorted_like_reference(ExactValueKind::Bytes, entries, dir);
      }
    }
  }
  // The code column of the benchmark: two letters, a dash and a number below 2^20, so that about one in a
  // hundred is short.
  std::vector<std::pair<std::string, uint64_t>> codes;
  for (size_t i = 0; i < 2 * cached; ++i) {
    const std::string code = draw(random, letters, 26, 2) + "-" + std::to_string(random() % (1 << 20));
    codes.push_back({code, random() % (2 * cached)});
  }
  expect_sorted_like_reference(ExactValueKind::Bytes, codes, dir);
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// Values repeated back to back share their bytes in the buffer: repeats of every length class (empty, packed,
// one chunk, several chunks, long), broken by other values, and repeats whose rows do not ascend.
TEST(ExactStoreSort, BackToBackRepeatsSortLikeAPlainSort) {
  TempDir dir = scratch_dir();
  std::mt19937_64 random(41);
  for (size_t len : {0, 1, 7, 8, 9, 16, 17, 200}) {
    for (size_t count : kCounts) {
      for (bool ascending_rows : {true, false}) {
        SCOPED_TRACE(testing::Message() << "length " << len << " count " << count << " rows "
                                        << (ascending_rows ? "ascending" : "random"));
        std::vector<std::pair<std::string, uint64_t>> entries;
        std::string value;
        for (size_t i = 0; i < count; ++i) {
          // A new value starts a repeat run now and then; it may equal the previous run's value but one byte.
          if (i == 0 || random() % 5 == 0) {
            if (value.empty() || random() % 2) {
              value.assign(len, '\0');
              for (char& ch : value) ch = "\x00\x01\xff"[random() % 3];
            } else {
              value.back() ^= 1;
            }
          }
          entries.push_back({value, next_row(random, i, ascending_rows, count)});
        }
        expect_sorted_like_reference(ExactValueKind::Bytes, entries, dir);
      }
    }
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// A value that follows one equal to it but in a single byte, at any position and length, keeps its own bytes.
TEST(ExactStoreSort, BackToBackValuesDifferingInOneByteStayApart) {
  TempDir dir = scratch_dir();
  std::mt19937_64 random(45);
  for (size_t len = 1; len <= 72; ++len) {
    SCOPED_TRACE(testing::Message() << "length " << len);
    std::string base(len, '\0');
    for (char& ch : base) ch = static_cast<char>(random());
    std::vector<std::pair<std::string, uint64_t>> entries;
    for (size_t at = 0; at < len; ++at) {
      std::string near = base;
      near[at] ^= static_cast<char>(1 << (random() % 8));
      entries.push_back({base, entries.size()});
      entries.push_back({near, entries.size()});
      entries.push_back({near, entries.size()});
    }
    expect_sorted_like_reference(ExactValueKind::Bytes, entries, dir);
  }
  EXPECT_EQ(files_in(dir.path()), 0u);
}

// Sharing bytes is invisible from outside: repeats fill the buffer, spill and charge exactly as distinct
// values of the same lengths do.
TEST(ExactStoreSort, RepeatsSpillAndChargeLikeDistinctValues) {
  TempDir dir = scratch_dir();
  for (size_t len : {1, 8, 40, 100}) {
    SCOPED_TRACE(testing::Message() << "length " << len);
    ExactStore repeats = new_exact_store(ExactValueKind::Bytes, big_account(), dir.path(), 3, CancelFlag());
    ExactStore distinct = new_exact_store(ExactValueKind::Bytes, big_account(), dir.path(), 3, CancelFlag());
    const std::string same(len, 'r');
    for (uint64_t i = 0; i < 50; ++i) {
      std::string other(len, 'd');
      other[0] = static_cast<char>(i);
      insert_exact_value(repeats, ExactValue::byte_value(same), i);
      insert_exact_value(distinct, ExactValue::byte_value(other), i);
      ASSERT_EQ(repeats.runs().size(), distinct.runs().size()) << "after row " << i;
      ASSERT_EQ(repeats.buffered_entries(), distinct.buffered_entries());
      ASSERT_EQ(repeats.arena_limit(), distinct.arena_limit());
    }
    const ExactSummary r = finish_exact_store(std::move(repeats));
    const ExactSummary d = finish_exact_store(std::move(distinct));
    EXPECT_EQ(r.distinct_count, 1u);
    EXPECT_EQ(d.distinct_count, 50u);
    EXPECT_EQ(r.runs_merged, d.runs_merged);
    EXPECT_EQ(r.spill_bytes, d.spill_bytes);
    EXPECT_EQ(r.compactions, d.compactions);
    EXPECT_EQ(r.peak_memory_bytes, d.peak_memory_bytes);
    EXPECT_EQ(r.peak_temp_bytes, d.peak_temp_bytes);
  }
  // Without a directory the buffer grows at the same points.
  ExactStore repeats = new_exact_store(ExactValueKind::Bytes, big_account(), std::nullopt, std::nullopt, CancelFlag());
  ExactStore distinct = new_exact_store(ExactValueKind::Bytes, big_account(), std::nullopt, std::nullopt, CancelFlag());
  for (uint64_t i = 0; i < 40000; ++i) {
    std::string other(48, 'd');
    std::memcpy(other.data(), &i, sizeof i);
    insert_exact_value(repeats, ExactValue::byte_value(std::string(48, 'r')), i);
    insert_exact_value(distinct, ExactValue::byte_value(other), i);
  }
  EXPECT_EQ(repeats.arena_limit(), distinct.arena_limit());
  EXPECT_EQ(repeats.buffer_reservation_count(), distinct.buffer_reservation_count());
  EXPECT_EQ(repeats.account().memory_used(), distinct.account().memory_used());
}

}  // namespace
}  // namespace qv
