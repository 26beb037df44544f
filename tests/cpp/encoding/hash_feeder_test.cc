// The staging buffer must never change the bytes a hasher sees, whatever the piece sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "encoding/hash_feeder.h"

namespace qv {
namespace {

TEST(HashFeeder, AnySplitOfTheInputGivesTheOneShotDigest) {
  std::string input(3 * HashFeeder::kCapacity + 17, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 % 251);
  const Digest32 expected = blake3_digest(input);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{200}, HashFeeder::kCapacity / 4 + 1, HashFeeder::kCapacity}) {
    SCOPED_TRACE(piece);
    Blake3Hasher hasher;
    HashFeeder feeder;
    feeder.retarget(hasher);
    for (size_t at = 0; at < input.size(); at += piece) {
      const size_t size = std::min(piece, input.size() - at);
      if (size <= HashFeeder::kMaxPiece) {
        std::memcpy(feeder.room(size), input.data() + at, size);
        feeder.commit(size);
      } else {
        feeder.put(input.data() + at, size);
      }
    }
    feeder.flush();
    EXPECT_EQ(hasher.finalize(), expected);
  }
}

}  // namespace
}  // namespace qv
