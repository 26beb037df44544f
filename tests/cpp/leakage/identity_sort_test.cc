#include "leakage/identity_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <vector>

#include "hashtable/crafted_keys.h"
#include "leakage/identity_overlap.h"

namespace qv {
namespace {

std::vector<Digest32> sorted_distinct(std::vector<Digest32> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Digest32 spread_digest(std::mt19937_64& random) {
  Digest32 id;
  for (uint8_t& b : id) b = static_cast<uint8_t>(random());
  return id;
}

// Shapes that stress the radix passes: spread digests, a few values repeated many times, one value only, values
// equal but in their last byte (every pass finds one bucket until the last), and sizes around the comparison
// sort's threshold.
TEST(IdentitySort, EqualsSortAndUniqueOverShapes) {
  std::mt19937_64 random(11);
  auto spread = [&] { return spread_digest(random); };
  const std::vector<Digest32> pool = {spread(), spread(), spread(), spread(), spread()};
  struct Shape {
    const char* name;
    size_t count;
    std::function<Digest32(size_t)> make;
  };
  const std::vector<Shape> shapes = {
      {"spread", 200000, [&](size_t) { return spread(); }},
      {"five values", 100000, [&](size_t) { return pool[random() % 5]; }},
      {"one value", 50000, [&](size_t) { return pool[0]; }},
      {"last byte differs", 70000,
       [&](size_t) {
         Digest32 id = pool[1];
         id[31] = static_cast<uint8_t>(random() % 7);
         return id;
       }},
      {"middle bytes differ", 70000,
       [&](size_t) {
         Digest32 id = pool[2];
         id[16] = static_cast<uint8_t>(random());
         id[17] = static_cast<uint8_t>(random() % 3);
         return id;
       }},
      {"empty", 0, [&](size_t) { return spread(); }},
  };
  for (const Shape& shape : shapes) {
    for (size_t count : {shape.count, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{300}}) {
      if (count > shape.count && shape.count == 0) continue;
      std::vector<Digest32> ids;
      for (size_t i = 0; i < count; ++i) ids.push_back(shape.make(i));
      const std::vector<Digest32> want = sorted_distinct(ids);
      const size_t distinct = sort_unique_identities(ids.data(), ids.size());
      ids.resize(distinct);
      ASSERT_EQ(ids, want) << shape.name << ", " << count << " identities";
    }
  }
}

// Each shape draws both sides from one source, so that they share part of their values: spread digests, a few
// values repeated many times, one value, values equal but in their last byte or in two middle bytes (ranges that
// split only deep down), and digests sharing their first byte whose second takes two values, so that a range
// still too large for the tables after the first split is split again. The sizes put ranges above and below the
// tables' size.
TEST(IdentityOverlap, EqualsSetArithmeticOverShapes) {
  std::mt19937_64 random(23);
  auto spread = [&] { return spread_digest(random); };
  const std::vector<Digest32> pool = {spread(), spread(), spread(), spread(), spread()};
  std::vector<Digest32> reused;
  for (int i = 0; i < 50000; ++i) reused.push_back(spread());
  struct Shape {
    const char* name;
    size_t left, right;
    std::function<Digest32()> make;
  };
  const std::vector<Shape> shapes = {
      {"spread, half shared", 150000, 90000,
       [&] { return random() % 2 == 0 ? reused[random() % reused.size()] : spread(); }},
      {"five values", 100000, 70000, [&] { return pool[random() % 5]; }},
      {"one value", 80000, 3, [&] { return pool[0]; }},
      {"last byte differs", 100000, 100000,
       [&] {
         Digest32 id = pool[1];
         id[31] = static_cast<uint8_t>(random() % 7);
         return id;
       }},
      {"middle bytes differ", 100000, 20000,
       [&] {
         Digest32 id = pool[2];
         id[16] = static_cast<uint8_t>(random());
         id[17] = static_cast<uint8_t>(random() % 3);
         return id;
       }},
      {"first byte shared, second of two values", 200000, 150000,
       [&] {
         Digest32 id = random() % 3 == 0 ? reused[random() % reused.size()] : spread();
         id[0] = 0x5a;
         id[1] = static_cast<uint8_t>(id[2] % 2);
         return id;
       }},
      {"left empty", 0, 1000, [&] { return spread(); }},
      {"right empty", 1000, 0, [&] { return spread(); }},
      {"both empty", 0, 0, [&] { return spread(); }},
  };
  const CancelFlag cancel;
  for (const Shape& shape : shapes) {
    std::vector<Digest32> left, right;
    for (size_t i = 0; i < shape.left; ++i) left.push_back(shape.make());
    for (size_t i = 0; i < shape.right; ++i) right.push_back(shape.make());
    const std::vector<Digest32> left_set = sorted_distinct(left), right_set = sorted_distinct(right);
    std::vector<Digest32> common;
    std::set_intersection(left_set.begin(), left_set.end(), right_set.begin(), right_set.end(),
                          std::back_inserter(common));
    for (uint64_t max_samples : {uint64_t{0}, uint64_t{3}, uint64_t{1000}, uint64_t{1} << 40}) {
      std::vector<Digest32> l = left, r = right, samples;
      const IdentityOverlap got = overlap_identities(l.data(), l.size(), r.data(), r.size(), max_samples, samples,
                                                     cancel);
      EXPECT_EQ(got.left_distinct, left_set.size()) << shape.name;
      EXPECT_EQ(got.right_distinct, right_set.size()) << shape.name;
      EXPECT_EQ(got.common, common.size()) << shape.name;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(max_samples, common.size()));
      ASSERT_EQ(samples, std::vector<Digest32>(common.begin(), common.begin() + static_cast<ptrdiff_t>(want)))
          << shape.name << ", max_samples " << max_samples;
    }
  }
}

// Identities crafted to collide in the tables under a known secret flood an overlap counted under it, and cost
// what random identities cost under the secret of a call.
TEST(IdentityOverlap, CraftedIdentitiesFloodOnlyTheSecretTheyWereCraftedFor) {
  constexpr size_t n = 3000;
  std::mt19937_64 random(29);
  const Digest32 base = spread_digest(random);
  const auto crafted = test::crafted_keys(
      n, 13,
      [&](uint64_t i) {
        Digest32 id = base;  // its number in the middle bytes: cheap to try many
        std::memcpy(id.data() + 12, &i, 8);
        return id;
      },
      [](const Digest32& id) {
        uint64_t words[4];
        std::memcpy(words, id.data(), 32);
        const uint64_t* k = test::kKnownSeed.words;
        return fold_multiply(words[0] ^ words[2] ^ k[0], words[1] ^ words[3] ^ k[1]);
      });
  std::vector<Digest32> plain;
  for (size_t i = 0; i < n; ++i) plain.push_back(spread_digest(random));
  const CancelFlag cancel;
  auto probes = [&](const std::vector<Digest32>& ids, const HashSeed* seed) {
    return test::probes_of([&] {
      std::vector<Digest32> left = ids, right(ids.begin(), ids.begin() + n / 2), samples;
      const IdentityOverlap got =
          seed ? overlap_identities(left.data(), n, right.data(), n / 2, 10, samples, cancel, *seed)
               : overlap_identities(left.data(), n, right.data(), n / 2, 10, samples, cancel);
      EXPECT_EQ(got.common, n / 2);
    });
  };
  const uint64_t plain_probes = probes(plain, nullptr);
  EXPECT_GT(probes(crafted, &test::kKnownSeed), uint64_t{n} * n / 4);
  EXPECT_LT(probes(crafted, nullptr), 2 * plain_probes);
}

}  // namespace
}  // namespace qv
