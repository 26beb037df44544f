// Each of the store's sorts called directly and checked against std::sort, over a table of value shapes and sizes
// on both sides of each switch-over, taken from the tuned constants themselves: insertion (kInsertionMaximum),
// the in-cache sort's limit (kInCacheBytes of 16-byte entries, where ranges whose next byte takes few values also
// start to split on two bytes, kWideMinimum), the split copy of cached byte ranges (kInCacheBytes of 24-byte cached
// entries) and the cached byte sort's limit (kCachedMaximum, from which the first split also sets short values
// apart).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "sort/entry_sort.h"

namespace qv {
namespace {

using namespace entry_sort;

struct KeyRow {
  uint64_t key;
  uint64_t row;
  bool operator==(const KeyRow&) const = default;
};

struct ByteEntry {
  uint64_t word;
  uint64_t row;
  uint32_t offset() const { return static_cast<uint32_t>(word); }
  uint32_t length() const { return static_cast<uint32_t>(word >> 32); }
};

enum class Shape { Random, Sorted, Reversed, AllEqual, FewDistinct, SharedPrefix, SmallValues, OutliersBesideSpan };
constexpr Shape kShapes[] = {Shape::Random,      Shape::Sorted,       Shape::Reversed,    Shape::AllEqual,
                             Shape::FewDistinct, Shape::SharedPrefix, Shape::SmallValues, Shape::OutliersBesideSpan};

std::vector<uint64_t> keys_of(Shape shape, size_t n, std::mt19937_64& random) {
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case Shape::Random:
      case Shape::Sorted:
      case Shape::Reversed: keys[i] = random(); break;
      case Shape::AllEqual: keys[i] = 0x0123456789abcdef; break;
      case Shape::FewDistinct: keys[i] = (random() % 5) * 0x1000000000001; break;
      case Shape::SharedPrefix: keys[i] = 0xfeedfacecafe0000 | (random() & 0xffff); break;
      case Shape::SmallValues: keys[i] = random() % 3000; break;
      // Nearly every key in one top byte, a few far away.
      case Shape::OutliersBesideSpan: keys[i] = random() % 97 == 0 ? random() : 0x4200000000000000 | (random() >> 16);
    }
  }
  if (shape == Shape::Sorted) std::sort(keys.begin(), keys.end());
  if (shape == Shape::Reversed) std::sort(keys.rbegin(), keys.rend());
  return keys;
}

std::vector<KeyRow> entries_of(Shape shape, size_t n, std::mt19937_64& random) {
  std::vector<KeyRow> entries;
  for (uint64_t key : keys_of(shape, n, random)) entries.push_back({key, random() % (n + 1)});
  return entries;
}

bool by_key_row(const KeyRow& a, const KeyRow& b) { return std::tie(a.key, a.row) < std::tie(b.key, b.row); }

constexpr size_t kInsertion = kInsertionMaximum;
constexpr size_t kInCache = kInCacheBytes / sizeof(KeyRow);
static_assert(kWideMinimum == kInCache, "the sizes below cross both at once");
constexpr size_t kSplitCopy = kInCacheBytes / sizeof(CachedEntry<ByteEntry>);

TEST(IntegerSort, SortsLikeStdSortOverEveryShape) {
  std::mt19937_64 random(1);
  const size_t sizes[] = {0,           1,        2,           kInsertion, kInsertion + 1, 511, 512,
                          kInCache - 1, kInCache, kInCache + 1, 20000,     70000};
  KeyedSort<KeyRow, uint64_t (*)(const KeyRow&)> reused([](const KeyRow& e) { return e.key; });
  for (Shape shape : kShapes) {
    for (size_t n : sizes) {
      SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << ", " << n << " entries");
      std::vector<KeyRow> entries = entries_of(shape, n, random);
      std::vector<KeyRow> want = entries;
      std::sort(want.begin(), want.end(), by_key_row);
      std::vector<KeyRow> once = entries;
      sort_keyed_entries(once.data(), once.size(), [](const KeyRow& e) { return e.key; });
      ASSERT_EQ(once, want);
      // One sorter over many ranges keeps its tables between them.
      reused(entries.data(), entries.size());
      ASSERT_EQ(entries, want);
    }
  }
}

// The in-cache sort on its own: what it leaves to the caller (runs whose keys differ below the 16 bits sorted on)
// is handed back, and sorting those runs finishes the range.
TEST(InCacheSort, SortsLikeStdSortOverEveryShape) {
  std::mt19937_64 random(2);
  auto key = [](const KeyRow& e) { return e.key; };
  InCacheSort<KeyRow, decltype(key)> sort(key);
  const size_t sizes[] = {2, kInsertion, kInsertion + 1, 511, 512, 513, InCacheSort<KeyRow, decltype(key)>::kMaximum};
  for (Shape shape : kShapes) {
    for (size_t n : sizes) {
      SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << ", " << n << " entries");
      std::vector<KeyRow> entries = entries_of(shape, n, random);
      std::vector<KeyRow> want = entries;
      std::sort(want.begin(), want.end(), by_key_row);
      uint64_t differing = 0;
      for (const KeyRow& e : entries) differing |= e.key ^ entries[0].key;
      size_t deferred = 0;
      sort(entries.data(), entries.data() + n, differing, [&](KeyRow* run, KeyRow* run_end) {
        ++deferred;
        std::sort(run, run_end, by_key_row);
      });
      ASSERT_EQ(entries, want);
      // Keys spread over more than 16 bits leave long runs to the caller only where many keys share them.
      if (shape == Shape::SmallValues || shape == Shape::AllEqual) {
        EXPECT_EQ(deferred, 0u);
      }
    }
  }
}

// Values of a shape for the byte sort: short and long, prefixes of one another, long shared prefixes.
std::vector<std::string> values_of(Shape shape, size_t n, size_t min_len, size_t max_len, std::mt19937_64& random) {
  std::vector<std::string> values(n);
  const std::string prefix = "customer/region-7/order-";
  for (size_t i = 0; i < n; ++i) {
    const size_t len = min_len + random() % (max_len - min_len + 1);
    std::string& v = values[i];
    switch (shape) {
      case Shape::AllEqual: v = std::string(len, 'q'); break;
      case Shape::FewDistinct: v = std::string(len, "ab\x80\xff"[random() % 4]); break;
      case Shape::SharedPrefix:
        v = prefix.substr(0, std::min(len, prefix.size()));
        while (v.size() < len) v.push_back("0123456789"[random() % 10]);
        break;
      case Shape::SmallValues:  // prefixes of one another
        v = std::string("abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123456789").substr(0, len);
        break;
      default:
        for (size_t k = 0; k < len; ++k) v.push_back(static_cast<char>(random() % 4 == 0 ? 0 : random()));
    }
  }
  if (shape == Shape::Sorted) std::sort(values.begin(), values.end());
  if (shape == Shape::Reversed) std::sort(values.rbegin(), values.rend());
  return values;
}

struct ByteCase {
  std::string arena;
  std::vector<ByteEntry> entries;
  std::vector<std::pair<std::string, uint64_t>> want;
};

ByteCase byte_case(const std::vector<std::string>& values, std::mt19937_64& random) {
  ByteCase c;
  for (const std::string& v : values) {
    const uint64_t row = random() % (values.size() + 1);
    c.entries.push_back({c.arena.size() | (uint64_t{v.size()} << 32), row});
    c.arena += v;
    c.want.emplace_back(v, row);
  }
  c.arena.append(8, '\0');  // chunk loads may read up to 8 bytes past a value
  std::sort(c.want.begin(), c.want.end(), [](const auto& a, const auto& b) {
    // Unsigned bytewise, then the row.
    const int order = a.first.compare(b.first);
    return order != 0 ? order < 0 : a.second < b.second;
  });
  return c;
}

std::pair<std::string, uint64_t> value_of(const ByteCase& c, const ByteEntry& e) {
  return {c.arena.substr(e.offset(), e.length()), e.row};
}

TEST(ByteSort, SortsLikeStdSortOverEveryShape) {
  std::mt19937_64 random(3);
  struct Lengths {
    size_t min, max;
  };
  const Lengths lengths[] = {{0, 3}, {0, 12}, {8, 40}, {60, 200}};
  const size_t sizes[] = {2, kInsertion + 1, kSplitCopy, kSplitCopy + 1, kCachedMaximum - 1, kCachedMaximum};
  for (Shape shape : kShapes) {
    for (const Lengths& length : lengths) {
      for (size_t n : sizes) {
        if (n >= kCachedMaximum - 1 && length.max > 40) continue;  // enough long values at the smaller sizes
        for (int spare = 0; spare < 2; ++spare) {
          SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << ", " << n << " values of "
                                          << length.min << " to " << length.max << " bytes"
                                          << (spare ? ", spare words" : ""));
          ByteCase c = byte_case(values_of(shape, n, length.min, length.max, random), random);
          std::vector<uint64_t> words(spare ? 2 * n + 64 : 0);
          const auto* arena = reinterpret_cast<const uint8_t*>(c.arena.data());
          sort_arena_entries(c.entries.data(), n, arena, spare ? words.data() : nullptr, words.size(), spare != 0);
          for (size_t i = 0; i < n; ++i) ASSERT_EQ(value_of(c, c.entries[i]), c.want[i]) << i;
        }
      }
    }
  }
}

// With short values set apart first (packed into their words), by a pass of their own or by the first split.
TEST(ByteSort, ShortValuesFirstSortLikeStdSort) {
  std::mt19937_64 random(4);
  for (Shape shape : kShapes) {
    for (size_t n : {size_t{100}, kCachedMaximum + 4464}) {
      for (auto [min_len, max_len] : {std::pair<size_t, size_t>{0, 9}, {5, 30}}) {
        SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << ", " << n << " values of "
                                        << min_len << " to " << max_len << " bytes");
        ByteCase c = byte_case(values_of(shape, n, min_len, max_len, random), random);
        const auto* arena = reinterpret_cast<const uint8_t*>(c.arena.data());
        auto pack = [arena](const ByteEntry& e) {
          return load_chunk(arena + e.offset(), e.length(), arena) | e.length();
        };
        ShortFirst<decltype(pack)> shorts{7, pack};
        std::vector<uint64_t> words(2 * n + 64);
        sort_short_first(c.entries.data(), n, arena, shorts, words.data(), words.size(), true);
        size_t expected_shorts = 0;
        uint64_t longest = 0;
        for (const auto& [value, row] : c.want) {
          expected_shorts += value.size() <= 7;
          longest = std::max<uint64_t>(longest, value.size());
        }
        ASSERT_EQ(shorts.count, expected_shorts);
        EXPECT_EQ(shorts.longest, longest);
        // The short values come first, as packed words; the longer ones follow, each in (bytes, row) order.
        std::vector<std::pair<std::string, uint64_t>> got;
        for (size_t i = 0; i < n; ++i) {
          const ByteEntry& e = c.entries[i];
          if (i < shorts.count) {
            std::string value;
            for (uint64_t k = 0; k < (e.word & 0xff); ++k) value.push_back(static_cast<char>(e.word >> (56 - 8 * k)));
            got.emplace_back(value, e.row);
          } else {
            got.push_back(value_of(c, e));
          }
        }
        std::stable_partition(c.want.begin(), c.want.end(), [](const auto& v) { return v.first.size() <= 7; });
        ASSERT_EQ(got, c.want);
      }
    }
  }
}

}  // namespace
}  // namespace qv
