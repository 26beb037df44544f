// Seeded hashes for keys that outside data chooses: a word mix for what fits one 64-bit word (fixed-width values,
// short texts packed into a word, words of row identities) and a byte hash for byte strings (longer texts,
// canonical encodings, a diff's key bytes). Both are keyed by a HashSeed, four secret words that every call
// draws afresh from the operating system's random source.
//
// Why a secret. The tables of open_table.h probe linearly from the slot a key's hash names, so keys whose
// hashes agree in the bits that name the slot pile up in one run of slots and each of them walks the run: n
// such keys cost n^2 / 2 probes. Whoever supplies a dataset can read this code, and with an unkeyed hash they
// can compute such keys at leisure (the diff's former key mix inverted step by step: 40,000 crafted keys took
// 6.6 s to diff against 0.02 s for random ones, bench/bench_diff_flood.py). With a secret they cannot: nothing
// the engine returns shows a hash or an order that depends on one (results are counts, or sorted by the values
// themselves), so the secret cannot be learnt from outputs, and a new call draws a new one.
//
// Why these hashes. A secret helps only against hashes without seed-independent collisions, keys that collide
// whatever the secret. A chain of XOR-then-multiply steps from a secret start has them (a difference in the top
// bit passes a multiply unchanged, and the next word cancels it), and so did the value sets' former byte hash.
// Both hashes here are built from the folded multiply: the 128-bit product of two words with its halves XORed,
// where every input word enters a product XORed with a secret word or with the secret-dependent chaining
// value. The change that an input difference makes to the next step is then a product with an unknown factor,
// spread over both halves: without the secret an adversary can neither steer it nor test candidate keys
// offline, and must find colliding keys blindly, at the odds of random ones. A pseudo-random function such
// as SipHash would also resist an adversary who sees outputs; nobody sees ours, and it costs several times as
// much (the figures below), where a profile hashes every value of every column.
//
// Speed (bench/bench_hashes.cc, nanoseconds a hash over blocks of 1024, medians of three runs on one core):
// 8-byte words 1.45 here, 1.2 with the value sets' former mix and 8.0 with SipHash-1-3; 40-byte strings 3.7
// here, 4.5 with the diff's former key mix, 8.2 with the value sets' former byte hash and 15.3 with SipHash-1-3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qv {

//! The secret of one call's hashes.
struct HashSeed {
  uint64_t words[4] = {};

  HashSeed() = default;
  //! A secret spread from one word: for tests, which need a fixed one, and for callers that keep one word.
  explicit HashSeed(uint64_t seed);
  //! A fresh secret from the operating system's secure random source. Should the source fail, one from the
  //! clock and the address space's layout: not secret from someone who can watch the process, but not fixed.
  static HashSeed random();
};

//! The 128-bit product of `a` and `b` with its two halves XORed.
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

//! The seeded hash of one word: two folds, each of the word's difference with a secret word.
inline uint64_t hash_word(uint64_t word, const HashSeed& seed) {
  return fold_multiply(fold_multiply(word ^ seed.words[0], seed.words[1]) ^ seed.words[2], seed.words[3]);
}

//! The seeded hash of a byte string.
uint64_t hash_bytes(const void* data, size_t size, const HashSeed& seed);
inline uint64_t hash_bytes(std::string_view bytes, const HashSeed& seed) {
  return hash_bytes(bytes.data(), bytes.size(), seed);
}

}  // namespace qv
