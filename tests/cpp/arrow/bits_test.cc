#include "arrow/bits.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qv::arrow {
namespace {

// Every start and length over a random bitmap, against bit-by-bit reads.
TEST(Bits, WordsAndCountsAgreeWithSingleBits) {
  std::mt19937 rng(7);
  std::vector<uint8_t> storage(40);
  for (uint8_t& byte : storage) byte = static_cast<uint8_t>(rng());
  const int64_t total = static_cast<int64_t>(storage.size()) * 8;
  // Copy into an exact-size heap buffer so a read past the end shows under AddressSanitizer.
  for (int64_t start = 0; start < total; ++start) {
    // Lengths grow by about a seventh, but take every one from 60 to 64 (whole words have their own path).
    for (int64_t length = 0; start + length <= total; length += length >= 60 && length < 64 ? 1 : 1 + length / 7) {
      std::vector<uint8_t> exact(storage.begin(), storage.begin() + (start + length + 7) / 8);
      int64_t expected = 0;
      for (int64_t i = start; i < start + length; ++i) expected += get_bit(exact.data(), i);
      ASSERT_EQ(count_set_bits(exact.data(), start, length), expected) << start << " " << length;
      if (length == 0 || length > 64) continue;
      const uint64_t word = bits_word(exact.data(), start, static_cast<int>(length));
      for (int64_t i = 0; i < 64; ++i) {
        const bool bit = i < length && get_bit(exact.data(), start + i);
        ASSERT_EQ(((word >> i) & 1) != 0, bit) << start << " " << length << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qv::arrow
