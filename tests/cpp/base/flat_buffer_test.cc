#include "base/flat_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Every way a block can grow keeps the elements in use: on the heap (in place or copying only what is used), from
// the heap into a mapping, and from one mapping to a larger one; a mapped block can be moved over another.
TEST(FlatBuffer, GrowthAcrossHeapAndMappedBlocksKeepsContents) {
  FlatBuffer<uint32_t> buffer;
  std::vector<uint32_t> want;
  auto fill_to = [&](size_t count) {
    while (want.size() < count) {
      want.push_back(static_cast<uint32_t>(want.size() * 2654435761u));
      buffer.push_back(want.back());
    }
  };
  const size_t steps[] = {100, 1000, 100000, 1 << 18, 1 << 20, 3 << 20, 5 << 20};
  for (size_t step : steps) {
    fill_to(buffer.capacity() / 3 + 1);
    buffer.reserve(step);
    ASSERT_EQ(buffer.capacity(), step);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), buffer.begin(), buffer.end()));
  }
  fill_to(buffer.capacity() + 1);  // appending past the capacity doubles it
  EXPECT_EQ(buffer.capacity(), size_t(10) << 20);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin(), buffer.end()));

  FlatBuffer<uint32_t> other;
  other.reserve(1 << 20);
  other.push_back(7);
  other = std::move(buffer);
  EXPECT_EQ(other.size(), want.size());
  EXPECT_EQ(other[want.size() - 1], want.back());
}

// discard_from keeps the elements before it, the size and the capacity; a mapped block's whole pages past it
// read as zeros afterwards, while the page they share with the kept elements keeps its bytes.
TEST(FlatBuffer, DiscardFromKeepsWhatLiesBeforeIt) {
  for (const size_t count : {size_t{1000}, size_t{3} << 20}) {
    SCOPED_TRACE(count);
    FlatBuffer<uint32_t> buffer;
    buffer.reserve(count);
    for (size_t i = 0; i < count; ++i) buffer.push_back(static_cast<uint32_t>(i + 1));
    const size_t kept = count / 3 + 5;
    buffer.discard_from(kept);
    ASSERT_EQ(buffer.size(), count);
    ASSERT_EQ(buffer.capacity(), count);
    for (size_t i = 0; i < kept; ++i) ASSERT_EQ(buffer[i], i + 1);
    const bool mapped = count * sizeof(uint32_t) >= kMappedBlockMinimum;
    EXPECT_EQ(buffer[count - 1], mapped ? 0u : count);
  }
}

}  // namespace
}  // namespace qv
