// The seeded hashes of src/hashtable/seeded_hash.h against what they replaced and against SipHash-1-3, the
// keyed pseudo-random function that hash tables of other languages use against flooding.
//
// Built with the C++ tests (target bench_hashes); run
//     build/cpp/bench_hashes [--repeat R]
// Each hash runs over a block of 1024 random inputs, as the tables' block loops hash them, --repeat times (default
// 2000 blocks); prints the median nanoseconds per hash over 9 such runs. Inputs: 8-byte words, and 40-byte strings
// (the key bytes of a diff keyed by one 15-byte Binary column, or an identity with a few bytes more).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hashtable/seeded_hash.h"

namespace {

constexpr size_t kBlock = 1024;

uint64_t load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 (one compression round per word, three to finish) with the 128-bit key (k0, k1).
uint64_t siphash13(const uint8_t* p, size_t size, uint64_t k0, uint64_t k1) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ull, v1 = k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ull, v3 = k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    const uint64_t m = load64(p + at);
    v3 ^= m, round(), v0 ^= m;
  }
  uint64_t last = uint64_t{size} << 56;
  for (size_t i = 0; at + i < size; ++i) last |= uint64_t{p[at + i]} << (8 * i);
  v3 ^= last, round(), v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The value sets' former word mix over the word XORed with the seed (a murmur finaliser).
uint64_t murmur_word(uint64_t x, uint64_t seed) {
  x ^= seed;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  return x ^ (x >> 33);
}

// The value sets' former byte hash: each word's murmur finaliser XORed in and multiplied.
uint64_t former_byte_hash(const uint8_t* data, size_t size, uint64_t seed) {
  uint64_t h = seed ^ (size * 0x9e3779b97f4a7c15ull);
  size_t at = 0;
  for (; at + 8 <= size; at += 8) h = (h ^ murmur_word(load64(data + at), 0)) * 0x9fb21c651e98df25ull;
  if (at < size) {
    uint64_t word = 0;
    std::memcpy(&word, data + at, size - at);
    h = (h ^ murmur_word(word ^ 0x5bd1e995ull, 0)) * 0x9fb21c651e98df25ull;
  }
  return murmur_word(h, 0);
}

// The diff's former unseeded key mix.
uint64_t former_key_mix(const uint8_t* p, size_t size) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
  size_t i = 0;
  auto mix = [&h](uint64_t word) {
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  };
  for (; i + 8 <= size; i += 8) mix(load64(p + i));
  if (i < size) {
    uint64_t word = 0;
    std::memcpy(&word, p + i, size - i);
    mix(word);
  }
  h = (h ^ (h >> 29)) * 0x94D049BB133111EBull;
  return h ^ (h >> 32);
}

template <class Hash>
double nanoseconds_per_hash(const std::vector<uint8_t>& inputs, size_t width, int repeat, Hash hash) {
  std::vector<double> runs;
  uint64_t sink = 0;
  for (int run = 0; run < 9; ++run) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t hashes[kBlock];
    for (int r = 0; r < repeat; ++r) {
      for (size_t i = 0; i < kBlock; ++i) hashes[i] = hash(inputs.data() + i * width, width);
      sink += hashes[r % kBlock];
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    runs.push_back(took.count() / (double(repeat) * kBlock));
  }
  std::sort(runs.begin(), runs.end());
  if (sink == 42) std::printf(" ");  // keeps the hashes from being dropped
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--repeat") repeat = std::atoi(argv[i + 1]);
  }
  std::mt19937_64 random(61);
  std::vector<uint8_t> inputs(kBlock * 40);
  for (uint8_t& byte : inputs) byte = static_cast<uint8_t>(random());
  const qv::HashSeed seed = qv::HashSeed::random();
  const uint64_t k0 = seed.words[0], k1 = seed.words[1];
  struct Case {
    const char* name;
    size_t width;
    double ns;
  };
  const Case cases[] = {
      {"hash_word", 8,
       nanoseconds_per_hash(inputs, 8, repeat, [&](const uint8_t* p, size_t) { return qv::hash_word(load64(p), seed); })},
      {"former value-set word mix", 8,
       nanoseconds_per_hash(inputs, 8, repeat, [&](const uint8_t* p, size_t) { return murmur_word(load64(p), k0); })},
      {"SipHash-1-3", 8, nanoseconds_per_hash(inputs, 8, repeat, [&](const uint8_t* p, size_t n) {
         return siphash13(p, n, k0, k1);
       })},
      {"hash_bytes", 40,
       nanoseconds_per_hash(inputs, 40, repeat, [&](const uint8_t* p, size_t n) { return qv::hash_bytes(p, n, seed); })},
      {"former value-set byte hash", 40, nanoseconds_per_hash(inputs, 40, repeat, [&](const uint8_t* p, size_t n) {
         return former_byte_hash(p, n, k0);
       })},
      {"former diff key mix", 40, nanoseconds_per_hash(inputs, 40, repeat, former_key_mix)},
      {"SipHash-1-3", 40, nanoseconds_per_hash(inputs, 40, repeat, [&](const uint8_t* p, size_t n) {
         return siphash13(p, n, k0, k1);
       })},
  };
  for (const Case& c : cases) std::printf("%-28s %2zu bytes  %6.2f ns per hash\n", c.name, c.width, c.ns);
  return 0;
}
