#include "hash/hash_stage.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace qv {
namespace {

// Pieces around the stage's size, written whole and through room(), give the digest of their concatenation, and
// a forwarding stage leaves exactly those bytes in the file, in order.
TEST(HashStage, DigestAndForwardedBytesAreThoseOfEverythingWritten) {
  std::mt19937_64 rng(54);
  std::vector<uint8_t> all;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  FileWriter writer(fileno(file));
  HashStage stage(writer);
  const size_t k = HashStage::kBytes;
  // Empty pieces both ways, one without an address.
  stage.write(nullptr, 0);
  for (size_t size : {size_t{0}, size_t{1}, size_t{7}, k - 9, k, k + 1, size_t{12}, 3 * k + 5, size_t{64}}) {
    std::vector<uint8_t> piece(size);
    for (uint8_t& b : piece) b = static_cast<uint8_t>(rng());
    all.insert(all.end(), piece.begin(), piece.end());
    if (uint8_t* at = stage.room(size); at != nullptr && size % 2 == 0) {
      if (size != 0) std::memcpy(at, piece.data(), size);
      stage.commit(size);
    } else {
      stage.write(piece.data(), size);
    }
  }
  ASSERT_EQ(stage.room(k + 1), nullptr);
  const Digest32 digest = stage.finish();
  writer.flush();

  Blake3Hasher whole;
  whole.update(all.data(), all.size());
  EXPECT_EQ(digest, whole.finalize());
  std::vector<uint8_t> stored(all.size() + 1);
  ASSERT_EQ(pread(fileno(file), stored.data(), stored.size(), 0), static_cast<ssize_t>(all.size()));
  stored.pop_back();
  EXPECT_EQ(stored, all);
  std::fclose(file);
}

}  // namespace
}  // namespace qv
