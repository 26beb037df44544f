#include "scan/column_loops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace qv {
namespace {

// A short text's word is its bytes in order, whatever its length, and only those: every byte of every position
// distinct, so that a load at the wrong place or a shift by the wrong amount shows.
TEST(ShortTextWord, IsTheTextsBytesInOrder) {
  const char bytes[] = "\x81\x92\xa3\xb4\xc5\xd6\xe7\xf8";
  for (size_t len = 0; len <= 8; ++len) {
    uint64_t want = 0;
    std::memcpy(&want, bytes, len);
    EXPECT_EQ(short_text_word(bytes, len), want) << len;
  }
}

}  // namespace
}  // namespace qv
