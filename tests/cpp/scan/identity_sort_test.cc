#include "scan/identity_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

namespace qv {
namespace {

std::vector<Digest32> sorted_distinct(std::vector<Digest32> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Shapes that stress the radix passes: spread digests, a few values repeated many times, one value only, values
// equal but in their last byte (every pass finds one bucket until the last), and sizes around the comparison
// sort's threshold.
TEST(IdentitySort, EqualsSortAndUniqueOverShapes) {
  std::mt19937_64 random(11);
  auto spread = [&] {
    Digest32 id;
    for (uint8_t& b : id) b = static_cast<uint8_t>(random());
    return id;
  };
  std::vector<Digest32> pool;
  for (int i = 0; i < 5; ++i) pool.push_back(spread());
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

}  // namespace
}  // namespace qv
