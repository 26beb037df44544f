#include "leakage/identity_sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"
#include "base/prefetch.h"

namespace qv {
namespace {

// Ranges up to this many identities are sorted by comparison; a larger one is split by one more byte. 4 M
// identities (best of 5, three alternating rounds of each size): 16 and 32 took 0.19-0.21 s when spread and
// 0.22-0.24 s with each value repeated about four times; 8 took 0.25-0.28 s repeated, 64 and 128 0.21-0.22 s
// spread.
constexpr size_t kComparisonSortMax = 32;

uint64_t big_endian_word(const Digest32& id, size_t word) {
  return load_be64(id.data() + 8 * word);
}

// Inlined into the comparison sort (a function pointer there cost a call per comparison).
struct IdLess {
  bool operator()(const Digest32& a, const Digest32& b) const {
    for (size_t w = 0; w < 4; ++w) {
      const uint64_t x = big_endian_word(a, w), y = big_endian_word(b, w);
      if (x != y) return x < y;
    }
    return false;
  }
};

// Sorts a range whose identities agree on their first `depth` bytes.
void radix_sort(Digest32* ids, size_t count, size_t depth) {
  while (count > kComparisonSortMax && depth < 32) {
    size_t counts[256];
    count_identity_bytes(ids, count, depth, counts);
    // One repeated leading byte: nothing to move, go on with the next.
    if (counts[ids[0][depth]] == count) {
      ++depth;
      continue;
    }
    partition_identities(ids, depth, counts);
    size_t start = 0;
    for (int b = 0; b < 256; ++b) {
      if (counts[b] > 1) radix_sort(ids + start, counts[b], depth + 1);
      start += counts[b];
    }
    return;
  }
  if (depth < 32 && count > 1) std::sort(ids, ids + count, IdLess{});
}

}  // namespace

void count_identity_bytes(const Digest32* ids, size_t count, size_t depth, size_t counts[256]) {
  std::fill(counts, counts + 256, size_t{0});
  for (size_t i = 0; i < count; ++i) ++counts[ids[i][depth]];
}

void partition_identities(Digest32* ids, size_t depth, const size_t counts[256]) {
  size_t head[256], end[256];
  size_t at = 0;
  for (int b = 0; b < 256; ++b) {
    head[b] = at;
    at += counts[b];
    end[b] = at;
  }
  // In-place permutation, each identity swapped straight into its bucket. The 256 write positions move
  // forward one identity at a time, so the line after each is asked for ahead of its use.
  for (int b = 0; b < 256; ++b) {
    while (head[b] < end[b]) {
      Digest32 v = ids[head[b]];
      unsigned d = v[depth];
      while (d != static_cast<unsigned>(b)) {
        Digest32* slot = ids + head[d]++;
        prefetch_line<true>(slot + 4);
        std::swap(v, *slot);
        d = v[depth];
      }
      ids[head[b]++] = v;
    }
  }
}

size_t sort_unique_identities(Digest32* ids, size_t count) {
  radix_sort(ids, count, 0);
  return static_cast<size_t>(std::unique(ids, ids + count) - ids);
}

}  // namespace qv
