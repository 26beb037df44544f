#include "hash/blake3_short.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hash/blake3.h"
#include "hash/blake3_backend.h"

namespace qv {
namespace {

// Messages laid out as the hasher reads them: each on its own zero-padded whole blocks.
struct Batch {
  std::vector<std::string> texts;
  std::vector<std::string> padded;
  std::vector<const uint8_t*> pointers;
  std::vector<uint32_t> lengths;

  void add(std::string text) {
    std::string block = text;
    block.resize(std::max<size_t>(64, (text.size() + 63) / 64 * 64), '\0');
    texts.push_back(std::move(text));
    padded.push_back(std::move(block));
  }
  void seal() {
    for (size_t i = 0; i < texts.size(); ++i) {
      pointers.push_back(reinterpret_cast<const uint8_t*>(padded[i].data()));
      lengths.push_back(static_cast<uint32_t>(texts[i].size()));
    }
  }
};

// Every length from 0 to one chunk, in groups of mixed lengths; many share whole leading blocks with the first
// message (the blocks whose chaining values are reused), some differ from it in one byte of one of them, and a
// message equal to the first up to its own last block must not reuse that block.
TEST(Blake3Short, EqualsTheHasherOnEveryBackend) {
  std::mt19937_64 random(7);
  std::string first(1024, '\0');
  for (char& c : first) c = static_cast<char>(random());
  Batch batch;
  batch.add(first.substr(0, 300));
  for (size_t len = 0; len <= kShortMessageMax; ++len) {
    std::string text = first.substr(0, len);
    if (len % 3 == 1 && len > 0) text[random() % len] ^= 1;
    if (len % 5 == 2) text = std::string(len, static_cast<char>(len));
    batch.add(text);
  }
  for (size_t blocks = 1; blocks <= 5; ++blocks) batch.add(first.substr(0, 64 * blocks));
  batch.seal();

  const blake3::BackendKind before = blake3::active_backend().kind;
  for (blake3::BackendKind kind : {blake3::BackendKind::Portable, blake3::BackendKind::Sse41,
                                   blake3::BackendKind::Avx2, blake3::BackendKind::Avx512}) {
    if (!blake3::select_backend(kind)) continue;
    // Every count, so that groups of eight and the rest both occur.
    for (size_t count : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, batch.texts.size()}) {
      std::vector<uint8_t> out(32 * count);
      blake3_short_digests(batch.pointers.data(), batch.lengths.data(), count, out.data());
      for (size_t i = 0; i < count; ++i) {
        const Digest32 want = blake3_digest(batch.texts[i]);
        ASSERT_EQ(hex_lower(out.data() + 32 * i, 32), hex_lower(want))
            << blake3::active_backend().name << " message " << i << " of " << batch.texts[i].size() << " bytes";
      }
    }
  }
  blake3::select_backend(before);
}

}  // namespace
}  // namespace qv
