#include "leakage/identity_sort.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/byte_order.h"
#include "sort/integer_sort.h"
#include "sort/sort_distribute.h"

namespace qv {
namespace {

//! An identity sorts as the integer sort's entries do, by its first 8 bytes big-endian, with the next 8 as the
//! row that orders equal keys.
struct IdentityKey {
  uint64_t operator()(const Digest32& id) const { return load_be64(id.data()); }
  uint64_t row(const Digest32& id) const { return load_be64(id.data() + 8); }
};

bool identity_less(const Digest32& a, const Digest32& b) { return std::memcmp(a.data(), b.data(), 32) < 0; }

}  // namespace

void count_identity_bytes(const Digest32* ids, size_t count, size_t depth, size_t counts[256]) {
  std::fill(counts, counts + 256, size_t{0});
  for (size_t i = 0; i < count; ++i) ++counts[ids[i][depth]];
}

void partition_identities(Digest32* ids, size_t depth, const size_t counts[256]) {
  Digest32* starts[257];
  Digest32* next[256];
  // The identity's byte is in hand when its bucket is asked for: nothing to ask for ahead.
  entry_sort::distribute(
      ids, counts, 256, starts, next, [depth](const Digest32& id) { return static_cast<size_t>(id[depth]); },
      [](const Digest32&) {});
}

size_t sort_unique_identities(Digest32* ids, size_t count) {
  entry_sort::sort_keyed_entries(ids, count, IdentityKey{});
  // Sorted on their first 16 bytes, identities that agree on those are repeats of one value but for a chance of
  // 2^-128 per pair: a range of them that is not one value is put in order on the rest.
  for (size_t start = 0; start < count;) {
    size_t end = start + 1;
    bool one_value = true;
    while (end < count && std::memcmp(ids[end].data(), ids[start].data(), 16) == 0) {
      one_value &= std::memcmp(ids[end].data() + 16, ids[start].data() + 16, 16) == 0;
      ++end;
    }
    if (!one_value) std::sort(ids + start, ids + end, identity_less);
    start = end;
  }
  return static_cast<size_t>(std::unique(ids, ids + count) - ids);
}

}  // namespace qv
