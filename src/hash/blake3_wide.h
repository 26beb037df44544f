// The BLAKE3 rounds written once over a vector type, for the vector files and (over single words) the portable
// code.
//
// Everything here has internal linkage (an unnamed namespace), so no vector-compiled copy of it can be shared
// with code built for the baseline CPU.
//
// A vector type V supplies `Reg` and add/xor/rotations for the rounds; for hash_lanes also `kLanes`, set1, load
// (unaligned 32-bit words), and `transpose_in` / `transpose_out` between kLanes inputs and one register per
// message or state word (transpose_out to one output, or to one place per lane).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash/blake3_backend.h"

namespace qv::blake3 {
namespace {

// kSchedule[r][i]: the message word that round r reads at position i (each round permutes the previous one).
struct Schedule {
  uint8_t word[7][16];
};

constexpr Schedule make_schedule() {
  Schedule s{};
  for (int i = 0; i < 16; ++i) s.word[0][i] = static_cast<uint8_t>(i);
  for (int r = 1; r < 7; ++r) {
    for (int i = 0; i < 16; ++i) s.word[r][i] = s.word[r - 1][kMsgPermutation[i]];
  }
  return s;
}

constexpr Schedule kSchedule = make_schedule();

template <class V>
inline void g(typename V::Reg& a, typename V::Reg& b, typename V::Reg& c, typename V::Reg& d, typename V::Reg x,
              typename V::Reg y) {
  a = V::add(V::add(a, b), x);
  d = V::rot16(V::xor_(d, a));
  c = V::add(c, d);
  b = V::rot12(V::xor_(b, c));
  a = V::add(V::add(a, b), y);
  d = V::rot8(V::xor_(d, a));
  c = V::add(c, d);
  b = V::rot7(V::xor_(b, c));
}

// One round over kLanes states held word by word (v[i] = word i of every lane). The round is a template parameter
// so that every message index is a constant and the message registers are addressed directly.
template <class V, int R>
inline void wide_round(typename V::Reg v[16], const typename V::Reg m[16]) {
  constexpr const uint8_t* s = kSchedule.word[R];
  g<V>(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g<V>(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g<V>(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g<V>(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g<V>(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g<V>(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g<V>(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g<V>(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// Always inlined: once a file has two callers (whole chunks and short inputs), the compiler would otherwise
// keep one shared copy whose state goes through memory, which cut AVX2 from 2814 to 2257 MiB/s (measured).
template <class V>
[[gnu::always_inline]] inline void all_rounds(typename V::Reg v[16], const typename V::Reg m[16]) {
  wide_round<V, 0>(v, m);
  wide_round<V, 1>(v, m);
  wide_round<V, 2>(v, m);
  wide_round<V, 3>(v, m);
  wide_round<V, 4>(v, m);
  wide_round<V, 5>(v, m);
  wide_round<V, 6>(v, m);
}

// Hashes kLanes inputs side by side (the contract of HashManyFn for exactly kLanes inputs).
template <class V>
void hash_lanes(const uint8_t* const* inputs, size_t blocks, const uint32_t key[8], uint64_t counter,
                bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  using Reg = typename V::Reg;
  Reg h[8];
  for (int i = 0; i < 8; ++i) h[i] = V::set1(key[i]);
  uint32_t counter_lo[V::kLanes];
  uint32_t counter_hi[V::kLanes];
  for (size_t lane = 0; lane < V::kLanes; ++lane) {
    uint64_t lane_counter = counter + (increment_counter ? lane : 0);
    counter_lo[lane] = static_cast<uint32_t>(lane_counter);
    counter_hi[lane] = static_cast<uint32_t>(lane_counter >> 32);
  }
  const Reg lo = V::load(counter_lo);
  const Reg hi = V::load(counter_hi);
  // Block b + 1 is loaded and transposed before the rounds of block b, which wait only on the previous block's
  // chaining value: the transposition (shuffle work) then overlaps the rounds instead of stalling the start of
  // every block. On AVX-512 2-5 % on large inputs, the more the busier the machine (measured).
  Reg msg[2][16];
  if (blocks != 0) V::transpose_in(inputs, 0, msg[0]);  // no block, nothing to read
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 < blocks) V::transpose_in(inputs, 64 * (b + 1), msg[(b + 1) & 1]);
    const Reg* m = msg[b & 1];
    uint32_t block_flags = flags;
    if (b == 0) block_flags |= flags_start;
    if (b + 1 == blocks) block_flags |= flags_end;
    Reg v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                 V::set1(kIv[0]), V::set1(kIv[1]), V::set1(kIv[2]), V::set1(kIv[3]),
                 lo, hi, V::set1(64), V::set1(block_flags)};
    all_rounds<V>(v, m);
    for (int i = 0; i < 8; ++i) h[i] = V::xor_(v[i], v[i + 8]);
  }
  V::transpose_out(h, out);
}

// Hashes as many whole groups of kLanes inputs as there are; returns how many inputs it took.
template <class V>
size_t hash_groups(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
                   uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                   uint8_t* out) {
  size_t done = 0;
  for (; count - done >= V::kLanes; done += V::kLanes) {
    hash_lanes<V>(inputs + done, blocks, key, counter + (increment_counter ? done : 0), increment_counter, flags,
                  flags_start, flags_end, out + 32 * done);
  }
  return done;
}

// Messages first .. first + kLanes - 1 of a short group side by side; lanes past its count repeat its last
// message into a scratch digest. Its own loop rather than hash_lanes, reading the group in place: the uniform
// flags and zero counter keep the setup out of the rounds, and the digests go straight to their places (a
// 104-byte message took 53.9 ns with AVX2 this way, 62.2 through hash_lanes and a copy, measured).
template <class V>
void short_lanes(const ShortGroup& group, size_t first) {
  using Reg = typename V::Reg;
  const uint8_t* const* data = group.data + first;
  uint8_t* const* out = group.out + first;
  const uint32_t* last_len = group.last_len + first;
  const uint8_t* spare_data[V::kLanes];
  uint8_t* spare_out[V::kLanes];
  uint32_t spare_len[V::kLanes];
  uint8_t scratch[32];
  if (group.count - first < V::kLanes) {
    const size_t n = group.count - first;
    for (size_t k = 0; k < V::kLanes; ++k) {
      spare_data[k] = data[k < n ? k : n - 1];
      spare_out[k] = k < n ? out[k] : scratch;
      spare_len[k] = last_len[k < n ? k : n - 1];
    }
    data = spare_data;
    out = spare_out;
    last_len = spare_len;
  }
  Reg h[8];
  for (int i = 0; i < 8; ++i) h[i] = V::set1(group.cv[i]);
  const Reg zero = V::set1(0);
  // As in hash_lanes: block b + 1 is transposed before the rounds of block b, which then overlap it.
  Reg msg[2][16];
  V::transpose_in(data, 0, msg[0]);
  const uint32_t blocks = group.blocks;
  for (uint32_t b = 0; b < blocks; ++b) {
    const bool last = b + 1 == blocks;
    if (!last) V::transpose_in(data, 64 * size_t{b + 1}, msg[(b + 1) & 1]);
    const uint32_t flags = (b == 0 && group.from_start ? kChunkStart : 0) | (last ? kChunkEnd | kRoot : 0);
    Reg v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                 V::set1(kIv[0]), V::set1(kIv[1]), V::set1(kIv[2]), V::set1(kIv[3]),
                 zero, zero, last ? V::load(last_len) : V::set1(64), V::set1(flags)};
    all_rounds<V>(v, msg[b & 1]);
    for (int i = 0; i < 8; ++i) h[i] = V::xor_(v[i], v[i + 8]);
  }
  V::transpose_out(h, out);
}

}  // namespace
}  // namespace qv::blake3
