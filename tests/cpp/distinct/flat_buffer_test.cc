#include "distinct/flat_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qv {
namespace {

// Appending past what was reserved grows the block and keeps every element; growth through reserve keeps them too.
TEST(FlatBuffer, GrowthKeepsContentsAndMoveEmptiesTheSource) {
  FlatBuffer<uint64_t> buffer;
  std::vector<uint64_t> want;
  for (uint64_t i = 0; i < 1000; ++i) {
    buffer.push_back(i * 7);
    want.push_back(i * 7);
  }
  const uint64_t run[3] = {1, 2, 3};
  buffer.append(run, 3);
  buffer.append(nullptr, 0);
  want.insert(want.end(), run, run + 3);
  buffer.reserve(1 << 20);
  EXPECT_EQ(buffer.capacity(), size_t(1) << 20);
  buffer.reserve(1 << 21);  // now mostly unused: only the elements in use are carried over
  EXPECT_EQ(buffer.capacity(), size_t(1) << 21);
  buffer.reserve(10);  // never shrinks
  EXPECT_EQ(std::vector<uint64_t>(buffer.begin(), buffer.end()), want);

  FlatBuffer<uint64_t> moved(std::move(buffer));
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(std::vector<uint64_t>(moved.begin(), moved.end()), want);
  moved.release();
  EXPECT_EQ(moved.size() + moved.capacity(), 0u);
}

}  // namespace
}  // namespace qv
