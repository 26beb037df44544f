// The staging buffer must never change the bytes a hasher sees, whatever the piece sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "encoding/hash_feeder.h"

namespace qv {
namespace {

TEST(HashFeeder, AnySplitOfTheInputGivesTheOneShotDigest) {
  // The extra 17 bytes keep the input from being a whole number of buffers, so the end is not
  // simply a full buffer.
  std::string input(3 * HashFeeder::kCapacity + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so blocks a power of two apart differ and a lost
  // or swapped block changes the digest.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 % 251);
  const Digest32 expected = blake3_digest(input);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{200}, HashFeeder::kGroup + 1, HashFeeder::kCapacity / 4 + 1,
                       HashFeeder::kMaxPiece, HashFeeder::kCapacity}) {
    SCOPED_TRACE(piece);
    Blake3Hasher hasher;
    HashFeeder feeder;
    feeder.retarget(hasher);
    for (size_t at = 0; at < input.size(); at += piece) {
      const size_t size = std::min(piece, input.size() - at);
      if (size <= HashFeeder::kMaxPiece) {
        // Pieces up to kMaxPiece are written straight into the buffer, and commit must name the
        // bytes really written; larger ones go through put.
        std::memcpy(feeder.room(size), input.data() + at, size);
        feeder.commit(size);
      } else {
        feeder.put(input.data() + at, size);
      }
    }
    // Bytes still staged have to reach the hasher before finalize, or the digest would miss them.
    feeder.flush();
    EXPECT_EQ(hasher.finalize(), expected);
  }
}

// One feeder serving two hashers in turn, each parked with its tail in between, as the V2 columns share it.
TEST(HashFeeder, ParkedStreamsKeepTheirBytes) {
  std::string inputs[2] = {std::string(2 * HashFeeder::kCapacity + 5, '\0'), std::string(70'001, '\0')};
  for (size_t i = 0; i < inputs[0].size(); ++i) inputs[0][i] = static_cast<char>(i * 7 % 253);
  for (size_t i = 0; i < inputs[1].size(); ++i) inputs[1][i] = static_cast<char>(i * 11 % 249);
  Blake3Hasher hashers[2];
  FeedTail tails[2];
  size_t at[2] = {0, 0};
  HashFeeder feeder;
  const size_t pieces[] = {1, 1023, 1024, 3000, HashFeeder::kCapacity / 4 + 1, 9};
  // Streams alternate until both inputs are used up. A finished stream is still resumed and parked
  // without new bytes, and its tail must survive that.
  for (size_t turn = 0; at[0] < inputs[0].size() || at[1] < inputs[1].size(); ++turn) {
    const size_t s = turn % 2;
    feeder.resume(hashers[s], tails[s]);
    for (size_t k = 0; k < 3 && at[s] < inputs[s].size(); ++k) {
      // The starting piece moves with the turn: stream 0 begins with 1, 1023, 1024 and stream 1
      // with 1023, 1024, 3000.
      const size_t size = std::min(pieces[(turn + k) % 6], inputs[s].size() - at[s]);
      feeder.put(inputs[s].data() + at[s], size);
      at[s] += size;
    }
    feeder.park(tails[s]);
  }
  for (size_t s = 0; s < 2; ++s) {
    // Parking leaves the last bytes in the tail, outside the hasher, so they are added by hand
    // before finalize.
    hashers[s].update(tails[s].bytes, tails[s].size);
    EXPECT_EQ(hashers[s].finalize(), blake3_digest(inputs[s])) << s;
  }
}

}  // namespace
}  // namespace qv
