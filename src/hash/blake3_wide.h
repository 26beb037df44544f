// The BLAKE3 rounds written once over a vector type, for the vector files and (over single words) the portable
// code.
//
// Everything here has internal linkage (an unnamed namespace), so no vector-compiled copy of it can be shared
// with code built for the baseline CPU.
//
// A vector type V supplies `Reg` and add/xor/rotations for the rounds; for hash_lanes also `kLanes`, set1, load
// (unaligned 32-bit words), and `transpose_in` / `transpose_out` between kLanes inputs and one register per
// message or state word (transpose_out to one output, or to one place per lane). A type whose target has only
// sixteen vector registers sets `kParkWords` (see parked_rounds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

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

// With sixteen vector registers (SSE4.1, AVX2) the sixteen state words and a G's temporary do not all fit, and
// the compiler spills where it likes: often a word it needs at once (stored, then read back as the next
// operation's operand), which puts a store-to-load forwarding on the dependency chain of a G. Blocks are chained,
// so that latency is the block's time. Instead six words are parked in memory during the Gs that leave them alone,
// stored after their last G and loaded before their next one: a load issued long before it is needed costs no
// wait, and the registers left over hold the rest and the two rotation masks, so the compiler spills nothing.
//
// kMix[G]: the words G mixes (a, b, c, d), the four columns, then the four diagonals. kOrder: the Gs of a round
// in the order they run. A diagonal's first addition waits on the b word of one column (G7 on G0's, G4 on G1's,
// ...), which the columns finish in their order, so the diagonals run in that order too (and the next columns'
// b words come from the diagonals in the same order): 1 % on large inputs with AVX2 (measured; llvm-mca's
// model of the CPU gave 323 against 337 cycles a block). kParked: a word, the place in kOrder after which it is
// stored and the place before which it is loaded again (in the next round when that place comes first). They are
// words idle for five or six Gs in a row, and every G runs with at least three of them parked: at most thirteen
// words, a temporary and the two masks in registers (five parked: the compiler spills again, 438 cycles).
constexpr uint8_t kMix[8][4] = {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15},
                                {0, 5, 10, 15}, {1, 6, 11, 12}, {2, 7, 8, 13}, {3, 4, 9, 14}};
constexpr uint8_t kOrder[8] = {0, 1, 2, 3, 7, 4, 5, 6};
struct ParkedWord {
  uint8_t word, last, next;
};
constexpr ParkedWord kParked[] = {{3, 4, 3}, {8, 0, 7}, {12, 0, 6}, {13, 1, 7}, {14, 4, 2}, {15, 5, 3}};
constexpr size_t kParkedCount = std::size(kParked);

// A G whose two message words are read from memory where they are used: held in registers across the rounds,
// they would take the registers parking frees. `volatile` keeps each read at its place.
template <class V>
[[gnu::always_inline]] inline void g_from_memory(typename V::Reg& a, typename V::Reg& b, typename V::Reg& c,
                                                 typename V::Reg& d, const typename V::Reg* x,
                                                 const typename V::Reg* y) {
  using Reg = typename V::Reg;
  // (a + x) + b: b is the word the previous G finished last, so it waits for one addition, not two. Kept so
  // by -fno-tree-reassoc on the files that use this (about 5 % on large inputs with AVX2, measured).
  a = V::add(V::add(a, *static_cast<const volatile Reg*>(x)), b);
  d = V::rot16(V::xor_(d, a));
  c = V::add(c, d);
  b = V::rot12(V::xor_(b, c));
  a = V::add(V::add(a, *static_cast<const volatile Reg*>(y)), b);
  d = V::rot8(V::xor_(d, a));
  c = V::add(c, d);
  b = V::rot7(V::xor_(b, c));
}

// Loads (kLoad) or stores the parked words whose `next` (or `last`) is place P of kOrder; P = -1: the words
// parked between rounds. Expanded at compile time: a loop left to the optimizer (-O2 does not unroll it) indexes the state at
// run time, which sends all of it to memory.
template <class V, bool kLoad, int P, size_t... I>
[[gnu::always_inline]] inline void move_parked(typename V::Reg v[16], volatile typename V::Reg parked[kParkedCount],
                                               std::index_sequence<I...>) {
  auto one = [&]<size_t K>(std::integral_constant<size_t, K>) {
    constexpr ParkedWord p = kParked[K];
    constexpr bool between_rounds = p.next < p.last;
    if constexpr (P < 0 ? between_rounds : (kLoad ? p.next : p.last) == P) {
      if constexpr (kLoad) {
        v[p.word] = parked[K];
      } else {
        parked[K] = v[p.word];
      }
    }
  };
  (one(std::integral_constant<size_t, I>{}), ...);
}

// The G at place P of round R.
template <class V, int R, int P>
[[gnu::always_inline]] inline void parked_g(typename V::Reg v[16], const typename V::Reg m[16],
                                            volatile typename V::Reg parked[kParkedCount]) {
  move_parked<V, true, P>(v, parked, std::make_index_sequence<kParkedCount>{});
  constexpr int k = kOrder[P];
  constexpr const uint8_t* w = kMix[k];
  constexpr const uint8_t* s = kSchedule.word[R];
  g_from_memory<V>(v[w[0]], v[w[1]], v[w[2]], v[w[3]], m + s[2 * k], m + s[2 * k + 1]);
  move_parked<V, false, P>(v, parked, std::make_index_sequence<kParkedCount>{});
}

template <class V, int R>
[[gnu::always_inline]] inline void parked_round(typename V::Reg v[16], const typename V::Reg m[16],
                                                volatile typename V::Reg parked[kParkedCount]) {
  parked_g<V, R, 0>(v, m, parked);
  parked_g<V, R, 1>(v, m, parked);
  parked_g<V, R, 2>(v, m, parked);
  parked_g<V, R, 3>(v, m, parked);
  parked_g<V, R, 4>(v, m, parked);
  parked_g<V, R, 5>(v, m, parked);
  parked_g<V, R, 6>(v, m, parked);
  parked_g<V, R, 7>(v, m, parked);
}

template <class V>
[[gnu::always_inline]] inline void parked_rounds(typename V::Reg v[16], const typename V::Reg m[16]) {
  using Reg = typename V::Reg;
  // Words loaded in a round before they are stored in it enter parked and leave parked.
  volatile Reg parked[kParkedCount];
  move_parked<V, false, -1>(v, parked, std::make_index_sequence<kParkedCount>{});
  parked_round<V, 0>(v, m, parked);
  parked_round<V, 1>(v, m, parked);
  parked_round<V, 2>(v, m, parked);
  parked_round<V, 3>(v, m, parked);
  parked_round<V, 4>(v, m, parked);
  parked_round<V, 5>(v, m, parked);
  parked_round<V, 6>(v, m, parked);
  move_parked<V, true, -1>(v, parked, std::make_index_sequence<kParkedCount>{});
}

template <class V>
constexpr bool parks_words() {
  if constexpr (requires { V::kParkWords; }) {
    return V::kParkWords;
  } else {
    return false;
  }
}

// Always inlined: once a file has two callers (whole chunks and short inputs), the compiler would otherwise
// keep one shared copy whose state goes through memory, which cut AVX2 from 2814 to 2257 MiB/s (measured).
template <class V>
[[gnu::always_inline]] inline void all_rounds(typename V::Reg v[16], const typename V::Reg m[16]) {
  if constexpr (parks_words<V>()) {
    parked_rounds<V>(v, m);
    return;
  }
  wide_round<V, 0>(v, m);
  wide_round<V, 1>(v, m);
  wide_round<V, 2>(v, m);
  wide_round<V, 3>(v, m);
  wide_round<V, 4>(v, m);
  wide_round<V, 5>(v, m);
  wide_round<V, 6>(v, m);
}

// Lane k's counter (counter + k when increment_counter): its low and high words. (hash_lanes, the AVX-512 file's,
// keeps its own copy of these lines: through this function its generated code changes.)
template <class V>
[[gnu::always_inline]] inline void lane_counters(uint64_t counter, bool increment_counter, typename V::Reg& lo,
                                                 typename V::Reg& hi) {
  uint32_t counter_lo[V::kLanes];
  uint32_t counter_hi[V::kLanes];
  for (size_t lane = 0; lane < V::kLanes; ++lane) {
    uint64_t lane_counter = counter + (increment_counter ? lane : 0);
    counter_lo[lane] = static_cast<uint32_t>(lane_counter);
    counter_hi[lane] = static_cast<uint32_t>(lane_counter >> 32);
  }
  lo = V::load(counter_lo);
  hi = V::load(counter_hi);
}

// One whole block of every lane: h becomes the chaining values after message m.
template <class V>
[[gnu::always_inline]] inline void compress_lanes(typename V::Reg h[8], typename V::Reg lo, typename V::Reg hi,
                                                  uint32_t block_flags, const typename V::Reg m[16]) {
  using Reg = typename V::Reg;
  Reg v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
               V::set1(kIv[0]), V::set1(kIv[1]), V::set1(kIv[2]), V::set1(kIv[3]),
               lo, hi, V::set1(64), V::set1(block_flags)};
  all_rounds<V>(v, m);
  for (int i = 0; i < 8; ++i) h[i] = V::xor_(v[i], v[i + 8]);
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

// hash_groups as one loop over every block of every whole group: the message of the next block, of this group or
// the first of the next one, is transposed before the rounds of this block, which then overlap it. Group by group
// (hash_lanes), each group's first transposition and setup waited on the rounds before it: for parent nodes, of
// one block each, that was every block (AVX2: 45 against 39 TSC ticks a parent, measured).
template <class V>
size_t hash_groups_pipelined(const uint8_t* const* inputs, size_t count, size_t blocks, const uint32_t key[8],
                             uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                             uint8_t flags_end, uint8_t* out) {
  using Reg = typename V::Reg;
  const size_t groups = count / V::kLanes;
  if (groups == 0 || blocks == 0) return 0;
  Reg msg[2][16];
  V::transpose_in(inputs, 0, msg[0]);
  size_t step = 0;  // blocks hashed so far, which picks the message buffer
  for (size_t group = 0; group < groups; ++group) {
    const uint8_t* const* lanes = inputs + V::kLanes * group;
    Reg h[8];
    for (int i = 0; i < 8; ++i) h[i] = V::set1(key[i]);
    Reg lo, hi;
    lane_counters<V>(counter + (increment_counter ? V::kLanes * group : 0), increment_counter, lo, hi);
    for (size_t b = 0; b < blocks; ++b, ++step) {
      if (b + 1 < blocks) {
        V::transpose_in(lanes, 64 * (b + 1), msg[(step + 1) & 1]);
      } else if (group + 1 < groups) {
        V::transpose_in(lanes + V::kLanes, 0, msg[(step + 1) & 1]);
      }
      uint32_t block_flags = flags;
      if (b == 0) block_flags |= flags_start;
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_lanes<V>(h, lo, hi, block_flags, msg[step & 1]);
    }
    V::transpose_out(h, out + 32 * V::kLanes * group);
  }
  return groups * V::kLanes;
}

// HashManyFn for the 16-register forms: whole groups, then a rest of two or more in one more group whose spare
// lanes repeat its last input (their outputs are dropped), a single input through `serial`. A group costs about
// what one block's rounds take, alone or not: the rest's inputs one at a time, or four lanes and then serially,
// took longer (AVX2, seven parents: 1102 TSC ticks against 367 for a full group; one: 269, measured).
template <class V>
void hash_many_padded(CompressInPlaceFn serial, const uint8_t* const* inputs, size_t count, size_t blocks,
                      const uint32_t key[8], uint64_t counter, bool increment_counter, uint8_t flags,
                      uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  const size_t done = hash_groups_pipelined<V>(inputs, count, blocks, key, counter, increment_counter, flags,
                                               flags_start, flags_end, out);
  const size_t rest = count - done;
  if (rest == 0) return;
  counter += increment_counter ? done : 0;
  if (rest == 1) {
    return hash_serial(serial, inputs + done, 1, blocks, key, counter, increment_counter, flags, flags_start,
                       flags_end, out + 32 * done);
  }
  const uint8_t* padded[V::kLanes];
  for (size_t i = 0; i < V::kLanes; ++i) padded[i] = inputs[done + (i < rest ? i : rest - 1)];
  uint8_t lane_out[V::kLanes * 32];
  hash_groups_pipelined<V>(padded, V::kLanes, blocks, key, counter, increment_counter, flags, flags_start,
                           flags_end, lane_out);
  std::memcpy(out + 32 * done, lane_out, 32 * rest);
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
