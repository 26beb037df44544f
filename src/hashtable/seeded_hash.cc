#include "hashtable/seeded_hash.h"

#include <chrono>

#include "base/secret.h"

namespace qv {
namespace {

uint64_t load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

uint64_t load32(const uint8_t* p) {
  uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// The multipliers of the folds are made odd, so that no product loses its lowest input bit.
HashSeed with_odd_multipliers(HashSeed seed) {
  seed.words[1] |= 1;
  seed.words[3] |= 1;
  return seed;
}

// SplitMix64: spreads one word into a sequence of well-mixed ones.
uint64_t next_split(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

HashSeed::HashSeed(uint64_t seed) {
  for (uint64_t& word : words) word = next_split(seed);
  *this = with_odd_multipliers(*this);
}

HashSeed HashSeed::random() {
  HashSeed seed;
  if (!secure_random_bytes(reinterpret_cast<uint8_t*>(seed.words), sizeof seed.words)) {
    return with_odd_multipliers(seed);
  }
  const int on_stack = 0;
  const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return HashSeed(now ^ reinterpret_cast<uintptr_t>(&on_stack) ^ reinterpret_cast<uintptr_t>(&next_split));
}

uint64_t hash_bytes(const void* data, size_t size, const HashSeed& seed) {
  const auto* p = static_cast<const uint8_t*>(data);
  const uint64_t* k = seed.words;
  // The length enters the chaining value, so that (a, b) below, which depend on the length, name one string.
  uint64_t chain = k[0] ^ (size * 0x9e3779b97f4a7c15ull);
  uint64_t a;
  uint64_t b;
  if (size <= 16) {
    // The first and last bytes of the string, overlapping when it is shorter than their width.
    if (size >= 8) {
      a = load64(p);
      b = load64(p + size - 8);
    } else if (size >= 4) {
      a = load32(p);
      b = load32(p + size - 4);
    } else if (size > 0) {
      a = (uint64_t{p[0]} << 16) | (uint64_t{p[size >> 1]} << 8) | p[size - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    size_t left = size;
    for (; left > 16; left -= 16, p += 16) chain = fold_multiply(load64(p) ^ k[1], load64(p + 8) ^ chain);
    // The last 16 bytes, which may overlap the last step's.
    a = load64(p + left - 16);
    b = load64(p + left - 8);
  }
  return fold_multiply(fold_multiply(a ^ k[1], b ^ chain) ^ k[2], k[3]);
}

}  // namespace qv
